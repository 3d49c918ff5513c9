// The voucher key pass: the dates and AlterIDs of a window's vouchers, read
// from a streamed answer without building a tree, and the plan of requests
// small enough for Tally to answer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "platform/memory.h"

namespace korvane::tally {

// One voucher's key. Kept to 12 bytes (the AlterID in two 32-bit halves,
// so that it needs no 8-byte alignment): a window may hold millions.
class VoucherKey {
 public:
  static constexpr int32_t kNoDate = INT32_MIN;

  constexpr VoucherKey() = default;
  constexpr VoucherKey(int32_t day, int64_t alter_id)
      : day_(day),
        id_low_(static_cast<uint32_t>(alter_id)),
        id_high_(static_cast<uint32_t>(static_cast<uint64_t>(alter_id) >> 32)) {
  }

  // Days since 1970-01-01, or kNoDate while unknown.
  int32_t day() const { return day_; }
  void set_day(int32_t day) { day_ = day; }
  int64_t AlterID() const {
    return static_cast<int64_t>(static_cast<uint64_t>(id_high_) << 32 |
                                id_low_);
  }
  // Midnight UTC of the voucher date, or the zero time while unknown.
  Time Date() const;
  bool has_date() const { return day_ != kNoDate; }
  friend bool operator==(const VoucherKey&, const VoucherKey&) = default;

 private:
  int32_t day_ = kNoDate;
  uint32_t id_low_ = 0;
  uint32_t id_high_ = 0;
};
static_assert(sizeof(VoucherKey) == 12);

// The keys of a pass, in a region that grows in place rather than by a
// vector's copy into a fresh block: growing never holds the keys twice, and
// capacity not yet written to takes no memory.
class VoucherKeys {
 public:
  VoucherKeys() = default;
  VoucherKeys(std::initializer_list<VoucherKey> keys);
  VoucherKeys(VoucherKeys&& o) noexcept
      : region_(std::move(o.region_)),
        size_(std::exchange(o.size_, 0)),
        ready_(std::exchange(o.ready_, 0)),
        ready_bytes_(std::exchange(o.ready_bytes_, 0)) {}
  VoucherKeys& operator=(VoucherKeys&& o) noexcept;

  // False, with the keys unchanged, when the system has no memory left
  // for one more.
  bool push_back(const VoucherKey& k) {
    if (size_ == ready_ && !MakeRoom()) return false;
    data()[size_++] = k;
    return true;
  }
  VoucherKey& back() { return data()[size_ - 1]; }
  // Gives back the pages beyond the keys.
  void ShrinkToFit();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const VoucherKey* data() const {
    return static_cast<const VoucherKey*>(region_.data());
  }
  const VoucherKey* begin() const { return data(); }
  const VoucherKey* end() const { return data() + size_; }
  const VoucherKey& operator[](size_t i) const { return data()[i]; }
  operator std::span<const VoucherKey>() const { return {data(), size_}; }
  std::vector<VoucherKey> ToVector() const { return {begin(), end()}; }

  friend bool operator==(const VoucherKeys& a, const VoucherKeys& b);

 private:
  VoucherKey* data() { return static_cast<VoucherKey*>(region_.data()); }
  bool MakeRoom();

  platform::Region region_;
  size_t size_ = 0;
  size_t ready_ = 0;        // Keys that fit in the pages made ready.
  size_t ready_bytes_ = 0;  // Those pages, from the start of the region.
};

// A planned request: the days From..To (both included) and AlterIDs above
// Lo and up to Hi (0: no bound), with the vouchers the keys expect.
struct VoucherBatch {
  Time From;
  Time To;
  int64_t Lo = 0;
  int64_t Hi = 0;
  int64_t Count = 0;
  friend bool operator==(const VoucherBatch&, const VoucherBatch&) = default;
};

// A push scanner over a voucher answer with DATE and ALTERID fetched. Feed
// it the body chunk by chunk as it arrives; where chunks break never
// changes the keys. Memory holds the keys and a few small fixed buffers.
// Not thread-safe.
//
// Besides the keys it watches for what makes an answer unusable as a list:
// a refusal (Tally answers 200 with LINEERROR or ERRORMSG when, say, the
// company was closed or it ran out of memory) and an answer that stops
// before its closing </ENVELOPE> (a connection closed part-way with no
// length to tell). Finish reports either; a short list must never pass for
// the whole window.
class VoucherKeyScanner {
 public:
  VoucherKeyScanner();

  // Scans the next piece of the answer. False once the keys no longer fit
  // in memory: the scan cannot go on, and Finish says so.
  bool Feed(std::string_view chunk);

  // Whether what was fed is a whole answer that lists vouchers. Errors:
  // kTallyRefused ("tally refused the request: %s", the first LINEERROR's
  // text, else the first ERRORMSG's, else the element's name), "out of
  // memory after %d keys", or a net::kConnectionLost error "the answer
  // ended after %d bytes without its closing </ENVELOPE>: unexpected EOF".
  Status Finish();

  // The keys in stream order, and the vouchers seen (those without a
  // readable DATE or ALTERID are counted but give no key). The end of the
  // stream may fall anywhere, even inside a tag.
  const VoucherKeys& keys() const { return keys_; }
  // The keys, without spare capacity; the scanner is left empty of keys.
  VoucherKeys TakeKeys();
  int64_t vouchers_seen() const { return vouchers_seen_; }
  int64_t bytes_seen() const { return bytes_seen_; }
  bool out_of_memory() const { return out_of_memory_; }

 private:
  enum class State : uint8_t { kText, kName, kAttrs, kDigits, kRefusalText };
  enum class Tag : uint8_t {
    kOther,
    kVoucher,
    kDate,
    kAlterID,
    kLineError,
    kErrorMsg
  };
  // One more than the longest name that matters ("LINEERROR").
  static constexpr size_t kMaxName = 10;
  static constexpr size_t kMaxAttrs = 1024;
  static constexpr size_t kMaxDigits = 20;
  static constexpr size_t kMaxRefusal = 1024;
  static constexpr size_t kTail = 16;  // Holds "</ENVELOPE>".

  void Scan(const char* p, const char* end);
  // The text state's step: the next tag that matters, decided in place
  // when its name lies whole in the chunk. Gives where scanning goes on.
  const char* ScanText(const char* p, const char* end);
  const char* ScanVoucherTag(const char* p, const char* end, char stop);
  const char* ScanValue(Tag tag, const char* p, const char* end, char stop);
  const char* ScanName(const char* p);
  const char* ScanAttrs(const char* p, const char* end);
  const char* ScanRefusalText(const char* p, const char* end);
  void NoteTail(std::string_view chunk);
  void OnRefusalText();

  void StartTag(Tag tag, char stop);
  const char* ScanDigits(const char* p, const char* end);
  void OnTag(bool direct_close, std::string_view attrs = {});
  void OnDigits();
  // A run of `total` digits after a DATE or ALTERID tag, of which the first
  // (at most kMaxDigits) are `digits`.
  void OnDigitRun(Tag tag, std::string_view digits, size_t total);
  void OnDay(int32_t day);
  void OnAlterID(int64_t id);
  void AddKey(const VoucherKey& k);

  VoucherKeys keys_;
  int64_t vouchers_seen_ = 0;
  int64_t bytes_seen_ = 0;
  bool out_of_memory_ = false;

  State state_ = State::kText;
  char name_[kMaxName];
  size_t name_len_ = 0;
  Tag tag_ = Tag::kOther;  // The tag whose attributes are being read.
  std::string attrs_;      // Only for VOUCHER tags; at most kMaxAttrs.
  Tag digits_for_ = Tag::kOther;
  char digits_[kMaxDigits];
  size_t digits_len_ = 0;
  size_t digits_total_ = 0;

  bool key_waits_ = false;  // keys_.back() waits for its date.
  bool date_offered_ = false;
  int32_t offered_day_ = 0;
  bool bare_pending_ = false;  // A "<VOUCHER>" not counted yet.
  // The last date read, as digits and as a day number.
  char last_date_[8] = {};
  int32_t last_day_ = 0;
  bool last_date_valid_ = false;

  // The refusal whose text is being read, and the one to report.
  Tag refusal_tag_ = Tag::kOther;
  std::string refusal_text_;
  std::optional<std::string> line_error_, error_msg_;
  // The last bytes fed that are not trailing white space, and whether
  // white space followed them.
  std::string tail_;
  bool space_after_tail_ = false;
};

// Keys whose date lies between day(from) and day(to), both included; keys
// without a date fall outside.
std::vector<VoucherKey> InWindow(std::span<const VoucherKey> keys,
                                 const Time& from, const Time& to);

// Runs of consecutive days whose count stays within `size` (a batch never
// spans a day without vouchers); a single day above `size` is sliced by
// AlterID. `size` of 0 or less: one batch per run of consecutive days.
std::vector<VoucherBatch> PlanVoucherBatches(std::span<const VoucherKey> keys,
                                             int64_t size);

}  // namespace korvane::tally
