// SHA-256 (FIPS 180-4) of byte strings, whole or fed in pieces.
//
// Memory for the digest state is the only thing that can run short: that
// throws std::bad_alloc, as any allocation does; there is no other failure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The digest of `data` (any bytes, not only text).
Sha256Digest Sha256(std::string_view data);

// The digest of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Incremental hashing: Update any number of times, then Finish. The digest
// equals Sha256 of the concatenated pieces. Not thread-safe. Movable; a
// moved-from hasher may only be assigned to or destroyed.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);

  // The digest of everything fed since construction or the last Finish;
  // the hasher then starts over, empty.
  Sha256Digest Finish();

 private:
  struct State;  // The library's digest context.
  std::unique_ptr<State> state_;
};

}  // namespace korvane::crypto
