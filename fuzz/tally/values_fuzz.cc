// Any text through the value readers: absent values, never a crash; and
// the readers' own promises hold.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tally/masters.h"
#include "tally/requests.h"
#include "tally/values.h"

using namespace korvane::tally;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  if (auto a = Amount(s); a && !std::isfinite(*a)) __builtin_trap();
  if (auto q = quantityPtr(s); q && !std::isfinite(*q)) __builtin_trap();
  (void)quantityOrZero(s);
  (void)parseBool(s);
  (void)parseInt64(s);
  if (TrimSpace(s).size() > s.size()) __builtin_trap();
  (void)firstNonEmpty({s, "x"});
  if (auto d = ParseDate(s)) {
    // A date read back from its request form is the same date (the form
    // has four-digit years).
    if (DateOf(*d).year() >= std::chrono::year(1000) &&
        ParseDate(FormatDate(*d)) != d) {
      __builtin_trap();
    }
    if (day(*d) != *d) __builtin_trap();
  }
  const std::string escaped = Escape(s);
  if (escaped.find_first_of("<>\"") != std::string::npos) __builtin_trap();
  const std::string guid = SyntheticGUID("ledger", s);
  if (guid.size() > 64 + 11) __builtin_trap();
  (void)collection("GsgLedgers", s, "Ledger", "NAME");

  // AlterIDs from the bytes: the chunks cover every id exactly once, with
  // rising bounds and an open last chunk.
  std::vector<int64_t> ids;
  for (size_t i = 0; i + 2 <= size && ids.size() < 200; i += 2) {
    ids.push_back(1 + (data[i] % 16) * 3 + data[i + 1] % 3);
  }
  const int64_t chunk = size == 0 ? 0 : static_cast<int64_t>(data[0] % 7) - 1;
  const auto chunks = PlanAlterIDChunks(ids, chunk);
  int64_t total = 0, lower = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const AlterIDChunk& c = chunks[i];
    total += c.Count;
    if (c.Lo != lower) __builtin_trap();
    const bool last = i + 1 == chunks.size();
    if (last != (c.Hi == 0)) __builtin_trap();
    if (!last && c.Hi <= c.Lo && i > 0) __builtin_trap();
    int64_t inside = 0;
    for (int64_t id : ids) {
      if (id > c.Lo && (c.Hi == 0 || id <= c.Hi)) ++inside;
    }
    if (inside != c.Count) __builtin_trap();
    lower = c.Hi;
  }
  if (total != static_cast<int64_t>(ids.size())) __builtin_trap();
  return 0;
}
