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

struct AnswerOptions {
  Encoding encoding = Encoding::kUtf8;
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
  // The value escaped for an attribute.
  static std::string Attr(std::string_view value);
  static std::string Escape(std::string_view text);

  bool Flush();
  bool ok() const { return ok_; }
  uint64_t bytes() const { return bytes_; }

 private:
  void Put(std::string_view s);
  std::string Noisy(std::string_view text);

  Sink sink_;
  AnswerOptions options_;
  std::string buf_;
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

// Writes the whole answer to `req`. For voucher answers `before_voucher`
// (optional) is called with the number of vouchers written so far before
// each one; returning false ends the answer there. Returns false when the
// answer was cut short (by the hook or the sink).
bool WriteAnswer(const DataSet& data, const Request& req,
                 const AnswerOptions& options, XmlOut& out,
                 const std::function<bool(int64_t)>& before_voucher = {});

}  // namespace korvane::tally_sim
