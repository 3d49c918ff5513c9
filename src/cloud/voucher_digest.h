// How the connector and the cloud compare the vouchers each holds without
// sending them: per day, the count and the sum (modulo 2^64) of each
// voucher's VoucherDigest. Equal days hold the same versions of the same
// vouchers; only the days that differ need their vouchers named. The cloud
// service computes the same over what it stores, so both sides must keep
// to exactly this text and hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::cloud {

// FNV-1a (64 bits), continuing from `h`.
inline uint64_t Fnv1a64(std::string_view text,
                        uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// FNV-1a (64 bits) of "<guid>|<alter id in decimal>|<content digest>". The
// content digest is the one the connector sends with the voucher
// ("contentDigest"), which the cloud keeps as it came: a new version under
// an AlterID already used (after a restore from an older backup) or a
// ledger renamed in the voucher's lines shows too.
inline uint64_t VoucherDigest(std::string_view guid, int64_t alter_id,
                              std::string_view content) {
  uint64_t h = Fnv1a64(guid);
  h = Fnv1a64("|", h);
  h = Fnv1a64(std::to_string(alter_id), h);
  h = Fnv1a64("|", h);
  return Fnv1a64(content, h);
}

// A day's digest as it travels: 16 lower-case hex digits.
inline std::string DigestText(uint64_t digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, digest >>= 4) out[i] = kHex[digest & 15];
  return out;
}

}  // namespace korvane::cloud
