/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or through a hasher whose
 * heap-held context takes pieces until Finish reads the digest and readies it for another message.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <utility>

#include "crypto/hex.h"

namespace korvane::crypto {

// OpenSSL's digest calls fail only when it cannot allocate; with a fixed,
// built-in algorithm there is nothing else that could go wrong.
struct Sha256Hasher::State {
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) throw std::bad_alloc();
    Init();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Run at construction and again by Finish, so one allocated context serves many messages in
  // turn.
  void Init() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      throw std::bad_alloc();
    }
  }

  EVP_MD_CTX* ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  // An empty view may carry a null pointer, and zero bytes would not change the digest.
  if (data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw std::bad_alloc();
  }
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 ||
      len != out.size()) {
    throw std::bad_alloc();
  }
  // A finalised context takes no more data until it is initialised again; after this, a second
  // Finish with no Update between gives the digest of the empty message.
  state_->Init();
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

}  // namespace korvane::crypto
