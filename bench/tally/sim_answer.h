// Voucher answers for the benchmarks, written by the Tally simulator from
// its generated books, so that they are what the connector gets from the
// simulator: full answers are as heavy as Tally's own, lean ones carry
// little beside the fields asked for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tally-sim/answers.h"

namespace korvane::bench {

enum class AnswerKind {
  kVouchers,  // The voucher request of the windowed fetch.
  kKeys,      // The key pass: DATE and ALTERID.
};

struct SimAnswer {
  std::string text;
  size_t vouchers = 0;
};

// A whole answer of about `target_bytes` (at least that, within a day's
// vouchers). Deterministic for the same arguments.
SimAnswer MakeSimAnswer(AnswerKind kind, size_t target_bytes,
                        tally_sim::AnswerDetail detail);

// "full" or "lean"; anything else is nothing.
bool ParseAnswerDetail(std::string_view text, tally_sim::AnswerDetail& out);
const char* AnswerDetailName(tally_sim::AnswerDetail detail);

}  // namespace korvane::bench
