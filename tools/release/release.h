// Publishing a release for the connector's self-update: the publisher's
// signing key pair and the signed manifest that the update feed serves.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/ecdsa_signing.h"

namespace korvane::release {

// The form a build pins the public key in: the PEM text in standard
// base64, on one line.
std::string PinnedKeyForm(std::string_view public_pem);

struct Release {
  std::string version;
  std::string platform;  // "GOOS/GOARCH"; empty: any platform.
  std::string notes;
  std::string url;  // Where the feed's readers download the file.
  bool mandatory = false;
};

// The manifest for `binary` (the program file's bytes) as JSON, two-space
// indented and ended with a line end: version, notes, platform, url,
// sha256 (lower-case hex), signatureB64 (standard base64 of the DER ECDSA
// signature over the file's SHA-256 digest with `private_pem`) and
// mandatory. Errors: "sign: no PEM block found", "sign: key is not
// ECDSA", "sign: read private key: <reason>".
Result<std::string> SignedManifest(std::string_view private_pem,
                                   std::string_view binary,
                                   const Release& release);

}  // namespace korvane::release
