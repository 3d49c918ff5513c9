// The key scanner must give the same keys wherever the transfer breaks the
// answer into chunks and whichever width of search it uses, and never crash
// or grow beyond its keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tally/keypass.h"
#include "tally/keypass_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes; the rest is the answer.
  uint32_t seed = data[0] * 2654435761u + 1;
  std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

  // The two scans also use different widths of search when the seed says so
  // (where the processor has the wider one).
  const bool wide = (data[0] & 1) != 0;
  korvane::tally::SetWideScanForTesting(wide);
  korvane::tally::VoucherKeyScanner whole;
  whole.Feed(answer);

  korvane::tally::SetWideScanForTesting(!wide);
  korvane::tally::VoucherKeyScanner chunked;
  for (size_t i = 0; i < answer.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 97;
    chunked.Feed(answer.substr(i, n));
    i += n;
  }
  if (whole.keys() != chunked.keys() ||
      whole.vouchers_seen() != chunked.vouchers_seen()) {
    abort();
  }
  return 0;
}
