// The identity of the Tally installation (serial number and account id),
// read from Tally's $$LicenseInfo function, with a second request shape
// when the first gives no serial. Excerpts of Tally's answers leave this
// file only masked (maskLicenseText), so serial numbers and e-mail
// addresses never reach a log or the screen in the clear. Thread-safe as
// far as the Gateway's client is; the helpers are pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json_writer.h"
#include "core/result.h"
#include "tally/gateway.h"
#include "tally/xml.h"

namespace korvane::tally {

struct LicenseInfo {
  std::string SerialNumber;  // Empty when unknown or all zeros.
  std::string AccountID;     // Empty when unknown.
  std::string PlanName;      // No request fills it.
  std::string Version;       // No request fills it.

  bool Known() const {
    return !SerialNumber.empty() || !AccountID.empty() || !PlanName.empty() ||
           !Version.empty();
  }
};

// One request made while reading the identity, as the console shows it.
struct LicenseAttempt {
  std::string Name;     // "name"
  int64_t Bytes = 0;    // "bytes": the answer's length, 0 when the send failed.
  std::string Error;    // "error", omitted when empty.
  bool Found = false;   // "found": a value was read.
  std::string Excerpt;  // "excerpt", omitted when empty: masked.
};

// Writes the attempt as one JSON object with the keys above, in order,
// leaving out an empty error and an empty excerpt.
void WriteJson(JsonWriter& w, const LicenseAttempt& a);

using LicenseReport = std::function<void(const LicenseAttempt&)>;

// Reads the serial (licence function, then the company collection when the
// function gives none) and the account id. A send failure ends the reading
// at once (Tally is unreachable); a refusal or an empty answer does not.
// Gives the record when any field is known; otherwise the first error met
// ("tally refused the licence request: %s", the XML reader's, or the
// client's), or an empty record when Tally answered every request without
// a value. `report`, when given, receives every request made, in order.
Result<LicenseInfo> readLicense(const Context& ctx, Gateway& gw,
                                const LicenseReport& report = nullptr);

struct LicenseDiag {
  std::vector<LicenseAttempt> attempts;  // They carry the errors.
  LicenseInfo info;
};
LicenseDiag GetLicenseDiag(const Context& ctx, Gateway& gw);

// The value of `tag` in an answer. Errors: the XML reader's, or "tally
// refused the licence request: %s" with the ERRORMSG or LINEERROR text.
Result<std::string> ParseLicenseValue(std::string answer, std::string_view tag);
// Runs of six or more digits keep their first two and last two digits, the
// others become "*"; e-mail addresses keep the first character of their
// local part, then "***@" and the domain.
std::string maskLicenseText(std::string_view text);

}  // namespace korvane::tally
