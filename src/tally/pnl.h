// Tally's own profit-and-loss statement for a period, read into named lines
// with an amount and a side. The financial summary prefers it to one
// computed from vouchers and falls back to that one when Tally gives no
// usable statement. Thread-safe as far as the Gateway's client is; the
// parsers are pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "tally/gateway.h"
#include "tally/xml.h"

namespace korvane::tally {

struct PnLLine {
  std::string Name;   // Cleaned of "Add:", "Less:" and a trailing colon.
  double Amount = 0;  // Absolute.
  std::string Side;   // "debit" when Tally's amount is negative, else "credit".

  friend bool operator==(const PnLLine&, const PnLLine&) = default;
};

struct ProfitAndLoss {
  std::vector<PnLLine> lines;
  std::string raw;  // The answer the lines were read from.
};

// Asks for the "Profit and Loss" report by name, then by identifier, and
// gives the lines of the first answer that has any. Each answer is saved
// into `diag_dir` (nothing is saved when it is empty). No lines and no
// error when both were answered without usable lines; the first send
// failure (the client's error) when neither gave lines and one failed.
Result<ProfitAndLoss> GetProfitAndLoss(const Context& ctx, Gateway& gw,
                                       std::string_view company,
                                       const Time& from, const Time& to,
                                       const std::filesystem::path& diag_dir);

// The lines of a report answer, in the report's order: the DSPACCNAME and
// PLAMT elements paired by position. An unreadable answer gives no lines.
std::vector<PnLLine> ParsePnL(std::string text);

}  // namespace korvane::tally
