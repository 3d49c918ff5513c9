// Any bytes through the answer clean-up, the tree and every parser: a parse
// error or records, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "tally/answer_clean.h"
#include "tally/encoding.h"
#include "tally/masters.h"
#include "tally/vouchers.h"
#include "tally/xml.h"

namespace {

using namespace korvane::tally;

void Touch(const Node& root) {
  size_t sum = 0;
  std::vector<Node> stack{root};
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    sum += n.name().size() + n.text().size() + n.attr("NAME").size() +
           n.childText("NAME").size();
    for (size_t i = 0; i < n.attr_count(); ++i) {
      sum += n.attr_name(i).size() + n.attr_value(i).size();
    }
    n.ForEachChild([&](Node c) { stack.push_back(c); });
  }
  sum += root.descendantsOutsideCMPINFO("VOUCHER").size();
  if (sum == 1) __builtin_trap();  // Keeps the reads from being dropped.
}

bool AllUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const korvane::DecodedRune r = korvane::DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// The streaming clean-up gives the same text however the answer is cut,
// and the whole-text clean-up's text unless it reads the encoding
// differently (UTF-8 first, then bytes that are not).
void CheckCleaner(const std::string& raw) {
  const auto style = AnswerCleaner::Ampersands::kEscape;
  AnswerCleaner whole(style), cut(style);
  std::string a, b;
  whole.Feed(raw, a);
  whole.Finish(a);
  const size_t step =
      raw.empty() ? 1 : 1 + static_cast<unsigned char>(raw.back()) % 13;
  for (size_t i = 0; i < raw.size(); i += step) {
    cut.Feed(std::string_view(raw).substr(i, step), b);
    if (cut.held_bytes() > AnswerCleaner::kMaxHeldBytes) __builtin_trap();
  }
  cut.Finish(b);
  if (a != b) __builtin_trap();
  if (whole.encoding() == AnswerCleaner::Encoding::kUtf8 && !AllUtf8(raw)) {
    return;
  }
  if (a != SanitizeResponse(sanitizeTallyResponse(raw))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // The tree straight over the raw bytes (which may be rejected) ...
  if (auto doc = parseXML(raw); doc.ok()) Touch(doc->root());
  (void)SanitizeResponse(raw);
  CheckCleaner(raw);
  // ... and the connector's path: clean-up, then each parser.
  const std::string clean = sanitizeTallyResponse(raw);
  auto doc = parseXML(clean);
  if (!doc.ok()) return 0;
  Touch(doc->root());
  (void)ParseVouchers(*doc);
  (void)ParseCompanies(clean);
  (void)ParseLedgers(clean);
  (void)ParseStockItems(clean);
  (void)ParseCostCentres(clean);
  (void)ParseAlterIDPass(clean, "LEDGER");
  return 0;
}
