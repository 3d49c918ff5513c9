/*
 * Builds the signed manifest of a release: hashes the program file, signs the digest and writes
 * both with the release's details as one JSON object.
 */
#include "release.h"

#include "core/json_writer.h"
#include "crypto/base64.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace korvane::release {

std::string PinnedKeyForm(std::string_view public_pem) {
  return crypto::Base64Encode(public_pem);
}

Result<std::string> SignedManifest(std::string_view private_pem,
                                   std::string_view binary,
                                   const Release& release) {
  // The sha256 field and the signature both come from this one digest, so they speak of the same
  // bytes.
  const crypto::Sha256Digest digest = crypto::Sha256(binary);
  Result<std::string> sig = crypto::SignDigestEcdsa(private_pem, digest);
  if (!sig) return Wrapf(std::move(sig).error(), "sign: {}");
  std::string out;
  JsonWriter w(&out, 2);
  w.BeginObject();
  // The keys come out in the order of these calls, which release_test.cc checks.
  w.Field("version", release.version);
  w.Field("notes", release.notes);
  w.Field("platform", release.platform);
  w.Field("url", release.url);
  w.Field("sha256", crypto::HexLower(digest));
  w.Field("signatureB64", crypto::Base64Encode(*sig));
  w.Field("mandatory", release.mandatory);
  w.EndObject();
  // One check after the last call covers all the writing above; the text must not be returned
  // before it.
  if (Status s = w.status(); !s) return std::move(s).error();
  out += '\n';
  return out;
}

}  // namespace korvane::release
