// Tally's answers to the connector's requests, written as a stream: the
// answer goes out piece by piece through a sink, so a voucher answer of
// any size needs memory for one voucher at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dataset.h"
#include "envelope.h"

namespace korvane::tally_sim {

enum class Encoding { kUtf8, kLatin1 };

// How one request shape of the bills and profit-and-loss reads is answered.
enum class ShapeMode {
  kAnswer,       // The report or collection with its rows.
  kRefuse,       // A LINEERROR answer (STATUS 0).
  kEmpty,        // No rows, and STATUS 1: the report ran and found nothing.
  kFail,         // HTTP 500.
  kFailPayable,  // Bills Payable fails with HTTP 500, the rest is answered.
};

// What $$LicenseInfo gives.
enum class LicenceMode {
  kLicensed,         // The serial number and account in every form.
  kZeroSerial,       // The function gives 000000000 as the serial; the
                     // company collection's computed value gives the serial.
  kFunctionRefused,  // The function is refused with a LINEERROR.
  kUnlicensed,       // Zeros and nothing everywhere.
};

struct ReportOptions {
  ShapeMode bills_by_name = ShapeMode::kAnswer;
  ShapeMode bills_collection = ShapeMode::kAnswer;
  ShapeMode bills_by_id = ShapeMode::kAnswer;
  ShapeMode pnl_by_name = ShapeMode::kAnswer;
  ShapeMode pnl_by_id = ShapeMode::kAnswer;
  LicenceMode licence = LicenceMode::kLicensed;
  std::string serial = "712345678";
  std::string account_id = "accounts.owner@example.in";
};

// How much of Tally's own detail the answers carry.
enum class AnswerDetail {
  kLean,  // Only the fields a request fetches, and little beside.
  // Beside those, the defaulted flags, classification fields, keys and
  // empty lists that Tally writes into every voucher and master, with the
  // allocation lists nested in ledger and inventory lines: about 3-4 kB per
  // accounting voucher and 6-7 kB per voucher with inventory lines.
  kFull,
};

struct AnswerOptions {
  Encoding encoding = Encoding::kUtf8;
  AnswerDetail detail = AnswerDetail::kLean;
  // Every n-th free text (names, narrations, addresses) carries a stray
  // control byte, a reference to a character XML forbids, or a bare
  // ampersand, as Tally's answers do; 0 keeps answers clean. The clean-up
  // the connector applies gives back the same text.
  int noise_every = 0;
  // A voucher range that holds no vouchers is answered with every voucher
  // of the books (still filtered by AlterID), as Tally does.
  bool empty_range_quirk = true;
  // Voucher ranges are answered this many days wider on each side.
  int broad_days = 0;
  // Tally is running with no company open: it refuses every request.
  bool no_company_open = false;
  ReportOptions reports;
};

// Buffers the answer text, converts it to the answer's encoding (in
// ISO-8859-1 a character beyond U+00FF is written as a numeric reference)
// and hands it to the sink in pieces of about 64 KiB. Once the sink
// refuses a piece, everything after it is dropped and ok() is false.
class XmlOut {
 public:
  using Sink = std::function<bool(std::string_view)>;
  XmlOut(Sink sink, const AnswerOptions& options);

  // Markup written as it stands, on a line of its own at that depth.
  void Line(int depth, std::string_view markup);
  void Open(int depth, std::string_view tag, std::string_view attrs = {});
  void Close(int depth, std::string_view tag);
  // <TAG TYPE="type">text</TAG>; the text is escaped. Free texts may carry
  // noise; values (numbers, dates, flags) never do.
  void Text(int depth, std::string_view tag, std::string_view type,
            std::string_view text);
  void Value(int depth, std::string_view tag, std::string_view type,
             std::string_view value);
  // <TAG/>.
  void Empty(int depth, std::string_view tag);
  // <TAG TYPE="type">escaped_text</TAG>, the text as it stands.
  void Element(int depth, std::string_view tag, std::string_view type,
               std::string_view escaped_text);
  // The value escaped for an attribute.
  static std::string Attr(std::string_view value);
  static std::string Escape(std::string_view text);

  bool Flush();
  bool ok() const { return ok_; }
  uint64_t bytes() const { return bytes_; }

 private:
  void Put(std::string_view s);
  std::string Noisy(std::string_view text);
  static void AppendEscaped(std::string& out, std::string_view text);
  std::string& StartLine(int depth);
  void EndLine();

  Sink sink_;
  AnswerOptions options_;
  std::string buf_;
  std::string line_;     // The line being put together.
  std::string escaped_;  // A value being escaped.
  bool ok_ = true;
  uint64_t bytes_ = 0;
  uint64_t texts_ = 0;
};

// Which vouchers a voucher request gets, with Tally's range quirks applied.
struct VoucherSelection {
  int company = 0;
  Date from, to;
  int64_t lo = 0, hi = 0;
  int64_t count = 0;
};

// The company a request is for: SVCURRENTCOMPANY, or the first company when
// the request names none; nothing when the named company is not open.
std::optional<int> RequestCompany(const DataSet& data, const Request& req);
bool IsVoucherRequest(const Request& req);
VoucherSelection SelectVouchers(const DataSet& data, const Request& req,
                                int company, const AnswerOptions& options);

// True when the request's shape is set to fail with HTTP 500.
bool ShapeFails(const Request& req, const AnswerOptions& options);

// Writes the whole answer to `req`. For voucher answers `before_voucher`
// (optional) is called with the number of vouchers written so far before
// each one; returning false ends the answer there. Returns false when the
// answer was cut short (by the hook or the sink).
bool WriteAnswer(const DataSet& data, const Request& req,
                 const AnswerOptions& options, XmlOut& out,
                 const std::function<bool(int64_t)>& before_voucher = {});

}  // namespace korvane::tally_sim
