#include "crypto/sha256.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "crypto/hex.h"
#include "crypto/windows/cng.h"

namespace korvane::crypto {

using cng_detail::InputBytes;
using cng_detail::OpenProvider;
using cng_detail::Provider;

// CNG's hash calls fail only when memory runs short or when the system's
// SHA-256 provider is missing, which no working Windows lacks; both are
// reported as std::bad_alloc, the one failure the header allows.
namespace {

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const Provider provider = OpenProvider(BCRYPT_SHA256_ALGORITHM, 0);
  if (provider.handle == nullptr) throw std::bad_alloc();
  return provider.handle;
}

}  // namespace

struct Sha256Hasher::State {
  // A reusable hash starts over by itself after each BCryptFinishHash.
  // CNG allocates the hash object itself when given no buffer.
  State() {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(Sha256Provider(), &hash, nullptr, 0,
                                         nullptr, 0,
                                         BCRYPT_HASH_REUSABLE_FLAG))) {
      throw std::bad_alloc();
    }
  }
  ~State() { BCryptDestroyHash(hash); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  // BCryptHashData takes a ULONG count.
  while (!data.empty()) {
    const ULONG n = static_cast<ULONG>(
        std::min<size_t>(data.size(), std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(
            BCryptHashData(state_->hash, InputBytes(data.data()), n, 0))) {
      throw std::bad_alloc();
    }
    data.remove_prefix(n);
  }
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out;
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(),
                                       static_cast<ULONG>(out.size()), 0))) {
    throw std::bad_alloc();
  }
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher hasher;
  hasher.Update(data);
  return hasher.Finish();
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

}  // namespace korvane::crypto
