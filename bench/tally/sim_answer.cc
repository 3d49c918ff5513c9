/*
 * Sizes a generated answer by trial: books of a single day are written out once, the length of
 * that answer gives the number of days needed, and books of that many days are then written in
 * full. Both passes take the same path, which builds a request envelope, parses it back and has
 * the simulator write its answer into a string piece by piece. A failure on that path ends the
 * process with status 3.
 */
#include "sim_answer.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "tally-sim/dataset.h"
#include "tally-sim/envelope.h"
#include "tally/requests.h"
#include "tally/values.h"

namespace korvane::bench {
namespace {

constexpr int kVouchersPerDay = 1000;

// The answer to the kind's request for the first `days` days of the books.
std::string Answer(const tally_sim::DataSet& books, AnswerKind kind, int days,
                   tally_sim::AnswerDetail detail, size_t reserve) {
  const std::string company = books.Companies()[0].name;
  const Date first = books.options().first_day;
  const Time from = tally::TimeFromDate(first);
  // The end is the last day itself, hence days - 1; for one day both ends are the same date.
  const Time to = tally::TimeFromDate(
      Date(std::chrono::sys_days(first) + std::chrono::days(days - 1)));
  const std::string envelope =
      kind == AnswerKind::kKeys
          ? tally::VoucherKeysRequest(company, from, to)
          : tally::VouchersRequest(company, from, to, 0, 0);
  Result<tally_sim::Request> req = tally_sim::ParseEnvelope(envelope);
  if (!req) {
    std::cerr << req.error().text() << "\n";
    std::exit(3);
  }
  tally_sim::AnswerOptions options;
  options.detail = detail;
  std::string text;
  text.reserve(reserve);
  tally_sim::XmlOut out(
      [&](std::string_view piece) {
        text.append(piece);
        return true;
      },
      options);
  if (!tally_sim::WriteAnswer(books, *req, options, out)) std::exit(3);
  return text;
}

}  // namespace

SimAnswer MakeSimAnswer(AnswerKind kind, size_t target_bytes,
                        tally_sim::AnswerDetail detail) {
  // One day's answer tells how many days make the target.
  const size_t per_day = [&] {
    tally_sim::DataOptions o;
    o.vouchers_per_day = kVouchersPerDay;
    o.days = 1;
    tally_sim::DataSet day(o);
    return Answer(day, kind, 1, detail, 0).size();
  }();
  tally_sim::DataOptions o;
  o.vouchers_per_day = kVouchersPerDay;
  // The extra day covers the division's remainder: 200000000 bytes at 3000000 a day give 66 + 1 =
  // 67 days.
  o.days = static_cast<int>(target_bytes / per_day + 1);
  tally_sim::DataSet books(o);
  SimAnswer a;
  // About one day beyond the target is expected; the second is slack against regrowing the string.
  a.text = Answer(books, kind, o.days, detail, target_bytes + 2 * per_day);
  // Worked out from the options, not counted in the text.
  a.vouchers = static_cast<size_t>(o.days) * kVouchersPerDay;
  return a;
}

bool ParseAnswerDetail(std::string_view text, tally_sim::AnswerDetail& out) {
  if (text == "full") {
    out = tally_sim::AnswerDetail::kFull;
  } else if (text == "lean") {
    out = tally_sim::AnswerDetail::kLean;
  } else {
    return false;
  }
  return true;
}

const char* AnswerDetailName(tally_sim::AnswerDetail detail) {
  return detail == tally_sim::AnswerDetail::kFull ? "full" : "lean";
}

}  // namespace korvane::bench
