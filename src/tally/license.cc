/*
 * Asks Tally for its serial number and account id, and reads one value out of each XML answer.
 * readLicense sends two or three requests through one Asker, which remembers the first error and,
 * once a send has failed, answers later questions with an empty string. An answer goes two ways:
 * masked and cut into the excerpt for the report, and parsed by ParseLicenseValue for the value.
 * GetLicenseDiag gathers the reports into a list beside the result.
 */
#include "tally/license.h"

#include <optional>
#include <string>
#include <utility>

#include "core/strings.h"
#include "tally/license_internal.h"
#include "tally/requests.h"
#include "tally/values.h"

namespace korvane::tally {
namespace {

constexpr size_t kExcerptLimit = 400;

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAlnum(char c) { return IsDigitASCII(c) || IsLetter(c); }
bool IsLocalChar(char c) {
  return IsAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool IsDomainChar(char c) { return IsAlnum(c) || c == '.' || c == '-'; }

std::string MaskDigitRuns(std::string_view text) {
  std::string out(text);
  size_t i = 0;
  while (i < out.size()) {
    if (!IsDigitASCII(out[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < out.size() && IsDigitASCII(out[j])) ++j;
    // Six is the shortest run masked. For 736492018, k runs from 2 to 6, which gives 73*****18;
    // 12345 stays as it is.
    if (j - i >= 6) {
      for (size_t k = i + 2; k < j - 2; ++k) out[k] = '*';
    }
    i = j;
  }
  return out;
}

// The end of the domain of an address starting at `at` + 1: a run of
// letters, digits, dots and hyphens that ends with a dot and two or more
// letters (the longest such prefix of the run); npos when there is none.
size_t DomainEnd(std::string_view s, size_t begin) {
  size_t run = begin;
  while (run < s.size() && IsDomainChar(s[run])) ++run;
  // Going from the last dot back finds the longest domain first, and at least one character must
  // precede the dot. In "example.co.in." the final dot has no letters after it, so the dot before
  // "in" decides and the final one stays outside.
  for (size_t dot = run; dot-- > begin + 1;) {
    if (s[dot] != '.') continue;
    size_t end = dot + 1;
    while (end < run && IsLetter(s[end])) ++end;
    if (end - (dot + 1) >= 2) return end;
  }
  return std::string_view::npos;
}

std::string MaskEmails(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!IsAlnum(s[i])) {
      out += s[i++];
      continue;
    }
    // Every start inside one run of local-part characters meets the same
    // "@" and domain, so the run is decided once.
    size_t j = i;
    while (j < s.size() && IsLocalChar(s[j])) ++j;
    const size_t end = j < s.size() && s[j] == '@' ? DomainEnd(s, j + 1)
                                                   : std::string_view::npos;
    if (end == std::string_view::npos) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    out += s[i];
    out += "***";
    // Copies from j, the "@" itself, so only the local part is replaced.
    out.append(s.substr(j, end - j));
    i = end;
  }
  return out;
}

// The attempts of one readLicense share whether Tally has become
// unreachable and the first error met.
class Asker {
 public:
  Asker(const Context& ctx, Gateway& gw, const LicenseReport& report)
      : ctx_(ctx), gw_(gw), report_(report) {}

  std::string Ask(std::string_view name, const std::string& request,
                  std::string_view tag) {
    if (stop_) return "";
    LicenseAttempt attempt;
    attempt.Name = std::string(name);
    std::string value;
    std::optional<Error> err;
    Result<std::string> answer = gw_.client().Send(ctx_, request);
    if (!answer) {
      // Only a failed send stops the later requests; a refusal or unreadable XML is recorded and
      // the next request still goes out.
      stop_ = true;
      err = std::move(answer).error();
    } else {
      attempt.Bytes = static_cast<int64_t>(answer->size());
      // Has to come before the parse, which moves the answer away.
      attempt.Excerpt = Excerpt(*answer);
      Result<std::string> parsed =
          ParseLicenseValue(std::move(answer).value(), tag);
      if (parsed) {
        value = std::move(parsed).value();
      } else {
        err = std::move(parsed).error();
      }
    }
    if (err && !first_err_) first_err_ = err;
    if (report_) {
      attempt.Error = err ? err->text() : "";
      // Judged on the raw value, before cleanSerial, so a serial of zeros counts as found.
      attempt.Found = !value.empty();
      report_(attempt);
    }
    return value;
  }

  const std::optional<Error>& first_err() const { return first_err_; }

 private:
  // Masked before it is cut, so that a cut through a serial or an address
  // cannot leave part of it unmasked.
  static std::string Excerpt(std::string_view answer) {
    std::string masked = maskLicenseText(TrimSpace(answer));
    if (masked.size() <= kExcerptLimit) return masked;
    masked.resize(kExcerptLimit);
    return masked + " ...";
  }

  // References, so the context, gateway and report must outlive the Asker.
  const Context& ctx_;
  Gateway& gw_;
  const LicenseReport& report_;
  bool stop_ = false;
  std::optional<Error> first_err_;
};

}  // namespace

void WriteJson(JsonWriter& w, const LicenseAttempt& a) {
  w.BeginObject();
  w.Field("name", a.Name);
  w.Field("bytes", a.Bytes);
  w.FieldOmitEmpty("error", a.Error);
  w.Field("found", a.Found);
  w.FieldOmitEmpty("excerpt", a.Excerpt);
  w.EndObject();
}

Result<LicenseInfo> readLicense(const Context& ctx, Gateway& gw,
                                const LicenseReport& report) {
  Asker ask(ctx, gw, report);
  LicenseInfo info;
  info.SerialNumber = cleanSerial(
      ask.Ask("licence function: SerialNumber",
              LicenseFunctionRequest(kLicenseSerialNumber), "RESULT"));
  if (info.SerialNumber.empty()) {
    info.SerialNumber = cleanSerial(
        ask.Ask("company collection: SerialNumber",
                LicenseComputedRequest(kLicenseSerialNumber), "GSGLICVAL"));
  }
  info.AccountID = ask.Ask("licence function: AccountID",
                           LicenseFunctionRequest(kLicenseAccountID), "RESULT");
  // One known field outweighs any error met on the way; an empty record is returned only when no
  // request failed.
  if (info.Known() || !ask.first_err()) return info;
  return *ask.first_err();
}

LicenseDiag GetLicenseDiag(const Context& ctx, Gateway& gw) {
  LicenseDiag out;
  Result<LicenseInfo> info = readLicense(
      ctx, gw, [&](const LicenseAttempt& a) { out.attempts.push_back(a); });
  // On failure info stays empty, and the error is found in the attempts.
  if (info) out.info = std::move(info).value();
  return out;
}

Result<std::string> ParseLicenseValue(std::string answer,
                                      std::string_view tag) {
  Result<Document> doc = parseXML(std::move(answer));
  if (!doc) return std::move(doc).error();
  const Node root = doc->root();
  // ERRORMSG is looked for first, so its text wins even when a LINEERROR stands earlier in the
  // answer.
  for (std::string_view refusal : {"ERRORMSG", "LINEERROR"}) {
    std::string text = firstDescendantText(root, refusal);
    if (!text.empty()) {
      return Errorf("tally refused the licence request: {}", text);
    }
  }
  return firstDescendantText(root, tag);
}

std::string firstDescendantText(const Node& node, std::string_view name) {
  for (const Node& n : node.descendantsOutsideCMPINFO(name)) {
    std::string_view t = TrimSpace(n.text());
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string cleanSerial(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // True for empty text as well as for zeros alone. Leading zeros of a real serial are kept: 0736
  // stays 0736.
  if (t.find_first_not_of('0') == std::string_view::npos) return "";
  return std::string(t);
}

std::string maskLicenseText(std::string_view text) {
  // The address step sees digits already masked. 9876543210@ first becomes 98******10@; since "*"
  // cannot be in a local part, only "10" is taken as one, which gives 98******1***@.
  return MaskEmails(MaskDigitRuns(text));
}

}  // namespace korvane::tally
