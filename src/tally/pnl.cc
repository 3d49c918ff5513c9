#include "tally/pnl.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "tally/bills.h"
#include "tally/bills_internal.h"
#include "tally/pnl_internal.h"
#include "tally/requests.h"
#include "tally/values.h"

namespace korvane::tally {
namespace {

std::optional<double> FirstAmount(const Node& node, std::string_view tag) {
  for (const Node& n : node.descendants(tag)) {
    if (std::optional<double> a = Amount(n.text())) return a;
  }
  return std::nullopt;
}

}  // namespace

Result<ProfitAndLoss> GetProfitAndLoss(const Context& ctx, Gateway& gw,
                                       std::string_view company,
                                       const Time& from, const Time& to,
                                       const std::filesystem::path& diag_dir) {
  struct Shape {
    std::string request;
    std::string_view file;
  };
  const Shape shapes[] = {
      {billsReportByName(kProfitAndLossReport, company, from, to),
       "pnl-reportname.xml"},
      {billsReport(kProfitAndLossReport, company, from, to), "pnl-id.xml"},
  };
  std::optional<Error> first_err;
  for (const Shape& s : shapes) {
    Result<std::string> answer = gw.client().Send(ctx, s.request);
    if (!answer) {
      if (!first_err) first_err = std::move(answer).error();
      continue;
    }
    writeBillsDiag(diag_dir, s.file, *answer);
    std::vector<PnLLine> lines = ParsePnL(*answer);
    if (!lines.empty()) {
      return ProfitAndLoss{std::move(lines), std::move(answer).value()};
    }
  }
  if (first_err) return std::move(*first_err);
  return ProfitAndLoss{};
}

std::vector<PnLLine> ParsePnL(std::string text) {
  Result<Document> doc = parseXML(std::move(text));
  if (!doc) return {};
  const Node root = doc->root();
  const std::vector<Node> names = root.descendants("DSPACCNAME");
  const std::vector<Node> amounts = root.descendants("PLAMT");
  std::vector<PnLLine> out;
  for (size_t i = 0; i < std::min(names.size(), amounts.size()); ++i) {
    std::string name = cleanPnLName(names[i].childText("DSPDISPNAME"));
    if (name.empty()) continue;
    const std::optional<double> amount = pnlAmount(amounts[i]);
    if (!amount) continue;
    out.push_back({std::move(name), std::fabs(*amount),
                   *amount < 0 ? "debit" : "credit"});
  }
  return out;
}

std::optional<double> pnlAmount(const Node& node) {
  if (std::optional<double> a = FirstAmount(node, "BSMAINAMT")) return a;
  return FirstAmount(node, "PLSUBAMT");
}

std::string cleanPnLName(std::string_view text) {
  std::string_view s = TrimSpace(text);
  for (std::string_view prefix : {"Add:", "Less:", "add:", "less:"}) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      s = TrimSpace(s);
    }
  }
  if (s.ends_with(':')) {
    s.remove_suffix(1);
    s = TrimSpace(s);
  }
  return std::string(s);
}

}  // namespace korvane::tally
