#include "tally/keypass.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "core/strings.h"
#include "net/http_client.h"
#include "platform/memory.h"
#include "tally/encoding.h"
#include "tally/keypass_internal.h"
#include "tally/masters.h"
#include "tally/values.h"
#include "tally/xml.h"

namespace korvane::tally {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

int32_t DayNumber(const Time& t) {
  const Time d = day(t);
  return static_cast<int32_t>(d.unix_seconds / kSecondsPerDay);
}

// Days since 1970-01-01 of eight digits read as year, month and day; the
// same dates Tally's YYYYMMDD form gives, without the general date reader.
std::optional<int32_t> DayFromYYYYMMDD(std::string_view d) {
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t k = at; k < at + n; ++k) v = v * 10 + (d[k] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{
      std::chrono::year(num(0, 4)),
      std::chrono::month(static_cast<unsigned>(num(4, 2))),
      std::chrono::day(static_cast<unsigned>(num(6, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<int32_t>(
      std::chrono::sys_days(ymd).time_since_epoch().count());
}

bool ParseDigits(std::string_view digits, int64_t& out) {
  int64_t v = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const int c = digits[i] - '0';
    // Eighteen digits always fit; only longer runs need the check.
    if (i >= 18 && v > (INT64_MAX - c) / 10) return false;
    v = v * 10 + c;
  }
  out = v;
  return true;
}

}  // namespace

Time VoucherKey::Date() const {
  if (!has_date()) return Time{};
  return Time{static_cast<int64_t>(day_) * kSecondsPerDay, 0, 0};
}

VoucherKeys::VoucherKeys(std::initializer_list<VoucherKey> keys) {
  for (const VoucherKey& k : keys) {
    if (!push_back(k)) throw std::bad_alloc();  // As any container would.
  }
}

VoucherKeys& VoucherKeys::operator=(VoucherKeys&& o) noexcept {
  if (this != &o) {
    region_ = std::move(o.region_);
    size_ = std::exchange(o.size_, 0);
    ready_ = std::exchange(o.ready_, 0);
    ready_bytes_ = std::exchange(o.ready_bytes_, 0);
  }
  return *this;
}

// The region grows in place, so the step only sets how often the system is
// asked; a quarter keeps unused address space small. Pages are made ready
// 64 KiB at a time ahead of the writes: a fault per page costs more than the
// scan of the answer that fills it, and readying them in small steps keeps
// memory at the keys plus one step (or one large page).
bool VoucherKeys::MakeRoom() {
  static_assert(std::is_trivially_copyable_v<VoucherKey>);
  constexpr size_t kReadyStep = 64 * 1024;
  if (ready_bytes_ == region_.size()) {
    const size_t bytes =
        region_.size() + std::max<size_t>(region_.size() / 4, 1);
    if (!region_.Resize(bytes)) return false;
  }
  const size_t ready = std::min(region_.size(), ready_bytes_ + kReadyStep);
  region_.Prepare(ready_bytes_, ready);
  ready_bytes_ = ready;
  ready_ = ready_bytes_ / sizeof(VoucherKey);
  return ready_ > size_;
}

void VoucherKeys::ShrinkToFit() {
  region_.Resize(size_ * sizeof(VoucherKey));  // Keeps it as it is if refused.
  ready_bytes_ = std::min(ready_bytes_, region_.size());
  ready_ = ready_bytes_ / sizeof(VoucherKey);
}

bool operator==(const VoucherKeys& a, const VoucherKeys& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

VoucherKeyScanner::VoucherKeyScanner() { attrs_.reserve(kMaxAttrs); }

VoucherKeys VoucherKeyScanner::TakeKeys() {
  keys_.ShrinkToFit();
  key_waits_ = false;
  return std::move(keys_);
}

namespace {

// The next `c` in [p, end), or end.
inline const char* Find(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

inline bool NameStop(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' ||
         c == '>';
}

// The first letters of the names that matter: VOUCHER, DATE, ALTERID,
// LINEERROR and ERRORMSG. A..E is one range for the block searches, so B
// and C stop the search too (and are passed over one step later).
inline bool MayOpenKnownName(char c) {
  return (c >= 'A' && c <= 'E') || c == 'L' || c == 'V';
}

// The next '<' that may open one of the names (the byte after it is one of
// their first letters), or a '<' in the last byte, or end. Most tags of an
// answer are other fields and end tags; they are passed over here without
// stopping.
const char* FindNameStartScalar(const char* p, const char* end) {
  for (;;) {
    p = Find(p, end, '<');
    if (p == end || p + 1 == end || MayOpenKnownName(p[1])) return p;
    ++p;
  }
}

// The next `c` in [p, end), or end, when it is likely within a few bytes:
// the first 16 are looked at in one step.
inline const char* FindNear(const char* p, const char* end, char c) {
#if defined(__x86_64__) || defined(_M_X64)
  if (end - p >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(c))));
    if (hits != 0) return p + std::countr_zero(hits);
    p += 16;
  }
#endif
  return Find(p, end, c);
}

// The next '>' in [p, end), or end; `pair` tells whether "AL" starts
// before it, as the ALTERID attribute would.
const char* FindTagEndScalar(const char* p, const char* end, bool& pair) {
  const char* gt = Find(p, end, '>');
  for (const char* a = p; !pair && a + 1 < gt; ++a) {
    a = Find(a, gt, 'A');
    pair = a + 1 < gt && a[1] == 'L';
  }
  return gt;
}

#if defined(__x86_64__) || defined(_M_X64)
// The same two searches with SSE2, which every x86-64 processor has, and
// with AVX2 where the processor has it (chosen once, at start-up). Each step
// also needs the byte after its block for the pair tests, so the last block
// of a chunk goes to the plain versions.

// Bit i: byte i is '<' and byte i + 1 may start a known name.
inline unsigned NameStartBits16(const char* p) {
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i from_a = _mm_sub_epi8(b1, _mm_set1_epi8('A'));
  const __m128i a_to_e =
      _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(4)), from_a);
  const __m128i next =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b1, _mm_set1_epi8('V')),
                                _mm_cmpeq_epi8(b1, _mm_set1_epi8('L'))),
                   a_to_e);
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8('<')), next)));
}

// Bits for '>' and for "AL".
inline void TagEndBits16(const char* p, unsigned& ends, unsigned& pairs) {
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  ends = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(b0, _mm_set1_epi8('>'))));
  pairs = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(b0, _mm_set1_epi8('A')),
                                      _mm_cmpeq_epi8(b1, _mm_set1_epi8('L')))));
}

// The first '>' of 32 bytes given their '>' and "AL" bits, or nullptr;
// `pair` collects the pairs before it.
inline const char* TagEndIn32(const char* p, unsigned ends, unsigned pairs,
                              bool& pair) {
  if (ends == 0) {
    pair = pair || pairs != 0;
    return nullptr;
  }
  pair = pair || (pairs & ((ends & -ends) - 1)) != 0;  // Pairs before it.
  return p + std::countr_zero(ends);
}

#if defined(__GNUC__)
#define KORVANE_HAVE_AVX2_SCAN 1

__attribute__((target("avx2"), noinline)) const char* FindNameStartAVX2(
    const char* p, const char* end) {
  const __m256i lt = _mm256_set1_epi8('<');
  const __m256i v = _mm256_set1_epi8('V');
  const __m256i l = _mm256_set1_epi8('L');
  const __m256i a = _mm256_set1_epi8('A');
  const __m256i four = _mm256_set1_epi8(4);
  while (end - p > 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i from_a = _mm256_sub_epi8(b1, a);
    const __m256i a_to_e =
        _mm256_cmpeq_epi8(_mm256_min_epu8(from_a, four), from_a);
    const __m256i next = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(b1, v), _mm256_cmpeq_epi8(b1, l)),
        a_to_e);
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(b0, lt), next)));
    if (bits != 0) return p + std::countr_zero(bits);
    p += 32;
  }
  return FindNameStartScalar(p, end);
}

__attribute__((target("avx2"), noinline)) const char* FindTagEndAVX2(
    const char* p, const char* end, bool& pair) {
  const __m256i gt = _mm256_set1_epi8('>');
  const __m256i a = _mm256_set1_epi8('A');
  const __m256i l = _mm256_set1_epi8('L');
  while (end - p > 32) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const unsigned ends =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b0, gt)));
    const unsigned pairs = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(b0, a), _mm256_cmpeq_epi8(b1, l))));
    if (const char* hit = TagEndIn32(p, ends, pairs, pair)) return hit;
    p += 32;
  }
  return FindTagEndScalar(p, end, pair);
}

const bool kHasAVX2 = [] {
  __builtin_cpu_init();  // This runs among the static initialisers.
  return __builtin_cpu_supports("avx2") != 0;
}();
bool use_avx2 = kHasAVX2;  // Tests turn it off to try the SSE2 searches.
#endif

inline const char* FindNameStart(const char* p, const char* end) {
#if defined(KORVANE_HAVE_AVX2_SCAN)
  if (use_avx2) return FindNameStartAVX2(p, end);
#endif
  while (end - p > 32) {
    const unsigned bits = NameStartBits16(p) | NameStartBits16(p + 16) << 16;
    if (bits != 0) return p + std::countr_zero(bits);
    p += 32;
  }
  return FindNameStartScalar(p, end);
}

inline const char* FindTagEnd(const char* p, const char* end, bool& pair) {
#if defined(KORVANE_HAVE_AVX2_SCAN)
  if (use_avx2) return FindTagEndAVX2(p, end, pair);
#endif
  while (end - p > 32) {
    unsigned ends_lo, pairs_lo, ends_hi, pairs_hi;
    TagEndBits16(p, ends_lo, pairs_lo);
    TagEndBits16(p + 16, ends_hi, pairs_hi);
    if (const char* hit = TagEndIn32(p, ends_lo | ends_hi << 16,
                                     pairs_lo | pairs_hi << 16, pair)) {
      return hit;
    }
    p += 32;
  }
  return FindTagEndScalar(p, end, pair);
}
#else
inline const char* FindNameStart(const char* p, const char* end) {
  return FindNameStartScalar(p, end);
}
inline const char* FindTagEnd(const char* p, const char* end, bool& pair) {
  return FindTagEndScalar(p, end, pair);
}
#endif

// The number of decimal digits that open the eight bytes at p, and, when
// it is below 8, their value; all eight at once, without a branch per digit.
inline size_t ShortDigitRun(const char* p, int64_t& value) {
  // The first byte lowest, on any machine (a single load where the machine
  // is little-endian).
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = w << 8 | static_cast<uint8_t>(p[i]);
  // A byte is a digit when its high half is 3 and adding 6 to it keeps it
  // so. Carries and borrows only run towards later bytes, past the first
  // byte that is not a digit, so they never spoil the answer.
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
  const uint64_t other =
      ((w & kHigh) | (((w + 0x0606060606060606u) & kHigh) >> 4)) ^
      0x3333333333333333u;
  const size_t n =
      other == 0 ? 8 : static_cast<size_t>(std::countr_zero(other)) / 8;
  if (n == 0 || n == 8) {
    value = 0;
    return n;
  }
  // The digits moved to the top bytes, then folded pairwise: 8 digits as
  // 4 two-digit, 2 four-digit and one eight-digit number.
  uint64_t d = (w - 0x3030303030303030u) << (8 * (8 - n));
  d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFu;
  d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFu;
  d = (d * 10000 + (d >> 32)) & 0xFFFFFFFFu;
  value = static_cast<int64_t>(d);
  return n;
}

}  // namespace

bool SetWideScanForTesting(bool allowed) {
#if defined(KORVANE_HAVE_AVX2_SCAN)
  const bool was = use_avx2;
  use_avx2 = allowed && kHasAVX2;
  return was;
#else
  (void)allowed;
  return false;
#endif
}

// Only five tag names matter. The text scan stops only at a '<' whose next
// byte could start one of them, and a name is matched as its bytes arrive;
// as soon as it cannot be one of them the scan goes back to looking for the
// next '<' from that byte on. (The bytes of an unknown tag up to its '>' are
// therefore read as text: in markup a '<' cannot stand inside a tag, and the
// names never do.)
bool VoucherKeyScanner::Feed(std::string_view chunk) {
  bytes_seen_ += static_cast<int64_t>(chunk.size());
  NoteTail(chunk);
  if (!out_of_memory_) Scan(chunk.data(), chunk.data() + chunk.size());
  return !out_of_memory_;
}

void VoucherKeyScanner::Scan(const char* p, const char* end) {
  while (p < end) {
    switch (state_) {
      case State::kText:
        p = ScanText(p, end);
        break;
      case State::kName:
        p = ScanName(p);
        break;
      case State::kAttrs:
        p = ScanAttrs(p, end);
        break;
      case State::kDigits:
        p = ScanDigits(p, end);
        break;
      case State::kRefusalText:
        p = ScanRefusalText(p, end);
        break;
    }
  }
}

const char* VoucherKeyScanner::ScanText(const char* p, const char* end) {
  p = FindNameStart(p, end);
  if (p == end) return end;
  ++p;
  name_len_ = 0;
  // Names that lie whole in the chunk are decided in place; near the end
  // of a chunk the byte-wise states take over.
  if (end - p < static_cast<ptrdiff_t>(kMaxName)) {
    state_ = State::kName;
    return p;
  }
  Tag tag = Tag::kOther;
  size_t len = 0;
  const auto is = [&](std::string_view name, Tag t) {
    if (std::memcmp(p, name.data(), name.size()) != 0 ||
        !NameStop(p[name.size()])) {
      return false;
    }
    tag = t, len = name.size();
    return true;
  };
  switch (p[0]) {
    case 'D':
      is("DATE", Tag::kDate);
      break;
    case 'V':
      is("VOUCHER", Tag::kVoucher);
      break;
    case 'A':
      is("ALTERID", Tag::kAlterID);
      break;
    case 'L':
      is("LINEERROR", Tag::kLineError);
      break;
    case 'E':
      is("ERRORMSG", Tag::kErrorMsg);
      break;
    default:
      break;
  }
  if (tag == Tag::kOther) return p;  // Back to the text scan.
  p += len;
  const char stop = *p++;
  switch (tag) {
    case Tag::kVoucher:
      return ScanVoucherTag(p, end, stop);
    case Tag::kDate:
    case Tag::kAlterID:
      return ScanValue(tag, p, end, stop);
    default:
      StartTag(tag, stop);  // Refusals are rare: the byte-wise states.
      return p;
  }
}

// A VOUCHER tag whose name ended with `stop`: its attributes are read in
// place when they end inside the chunk, and only when an ALTERID attribute
// may be among them.
const char* VoucherKeyScanner::ScanVoucherTag(const char* p, const char* end,
                                              char stop) {
  bool pair = false;
  const char* gt = stop == '>' ? p - 1 : FindTagEnd(p, end, pair);
  if (gt == end) {
    StartTag(Tag::kVoucher, stop);  // The attributes go on in the next chunk.
    return p;
  }
  tag_ = Tag::kVoucher;
  std::string_view attrs;
  if (pair) attrs = std::string_view(p, std::min<size_t>(gt - p, kMaxAttrs));
  OnTag(/*direct_close=*/stop == '>', attrs);
  return gt + 1;
}

// DATE and ALTERID: their value is read in place when it ends inside this
// chunk; otherwise the byte-wise states take over.
const char* VoucherKeyScanner::ScanValue(Tag tag, const char* p,
                                         const char* end, char stop) {
  const char* body = p;
  if (stop != '>') {
    const char* gt = FindNear(p, end, '>');  // A TYPE at most.
    if (gt == end) {
      StartTag(tag, stop);
      return p;
    }
    body = gt + 1;
  }
  if (bare_pending_) {
    ++vouchers_seen_;
    bare_pending_ = false;
  }
  const char* q = body;
  while (q < end && IsSpace(*q)) ++q;
  if (tag == Tag::kDate && last_date_valid_ && end - q > 8 &&
      std::memcmp(q, last_date_, 8) == 0 && !IsDigitASCII(q[8])) {
    // Vouchers come in date order: most dates repeat the last one.
    OnDay(last_day_);
    return q[8] == '<' ? q + 8 : q + 9;
  }
  if (tag == Tag::kAlterID && end - q > 8) {
    int64_t id = 0;
    const size_t n = ShortDigitRun(q, id);
    if (n < 8) {
      if (n > 0) OnAlterID(id);
      return q[n] == '<' ? q + n : q + n + 1;
    }
  }
  const char* digits = q;
  while (q < end && IsDigitASCII(*q)) ++q;
  if (q == end) {
    digits_for_ = tag;
    digits_len_ = 0;
    digits_total_ = 0;
    state_ = State::kDigits;
    return body;
  }
  const size_t total = static_cast<size_t>(q - digits);
  OnDigitRun(tag, std::string_view(digits, std::min(total, kMaxDigits)), total);
  return *q == '<' ? q : q + 1;
}

// One byte of a tag name that began near the end of a chunk.
const char* VoucherKeyScanner::ScanName(const char* p) {
  static constexpr std::pair<std::string_view, Tag> kNames[] = {
      {"VOUCHER", Tag::kVoucher},
      {"DATE", Tag::kDate},
      {"ALTERID", Tag::kAlterID},
      {"LINEERROR", Tag::kLineError},
      {"ERRORMSG", Tag::kErrorMsg}};
  const char c = *p;
  if (NameStop(c)) {
    const std::string_view name(name_, name_len_);
    state_ = State::kText;  // An end tag, or a prefix of a name.
    for (const auto& [known, tag] : kNames) {
      if (name == known) StartTag(tag, c);
    }
    return p + 1;
  }
  name_[name_len_++] = c;
  const std::string_view name(name_, name_len_);
  for (const auto& [known, tag] : kNames) {
    if (known.starts_with(name)) return p + 1;
  }
  state_ = State::kText;  // Re-read this byte as text.
  return p;
}

const char* VoucherKeyScanner::ScanAttrs(const char* p, const char* end) {
  bool pair = false;
  const char* gt =
      tag_ == Tag::kVoucher ? FindTagEnd(p, end, pair) : Find(p, end, '>');
  std::string_view attrs;
  // Only a voucher tag's attributes are ever read, and at most kMaxAttrs of
  // them; when they lie whole in this chunk they are read in place, and
  // only when an ALTERID attribute may be among them.
  if (tag_ == Tag::kVoucher) {
    if (attrs_.empty() && gt != end) {
      if (pair) {
        attrs = std::string_view(p, std::min<size_t>(gt - p, kMaxAttrs));
      }
    } else {
      if (attrs_.size() < kMaxAttrs) {
        attrs_.append(p, std::min<size_t>(gt - p, kMaxAttrs - attrs_.size()));
      }
      attrs = attrs_;
    }
  }
  if (gt == end) return end;
  OnTag(/*direct_close=*/false, attrs);
  return gt + 1;
}

const char* VoucherKeyScanner::ScanRefusalText(const char* p, const char* end) {
  const char* lt = Find(p, end, '<');
  const size_t room = kMaxRefusal - refusal_text_.size();
  refusal_text_.append(p, std::min<size_t>(lt - p, room));
  if (lt == end) return end;
  OnRefusalText();
  state_ = State::kText;
  return lt;  // The '<' opens the next tag.
}

// The name of a relevant tag ended with `stop`.
void VoucherKeyScanner::StartTag(Tag tag, char stop) {
  tag_ = tag;
  if (stop == '>') {
    OnTag(/*direct_close=*/true);
  } else {
    attrs_.clear();
    state_ = State::kAttrs;
  }
}

const char* VoucherKeyScanner::ScanDigits(const char* p, const char* end) {
  for (; p < end; ++p) {
    const char c = *p;
    if (IsDigitASCII(c)) {
      if (digits_len_ < kMaxDigits) digits_[digits_len_++] = c;
      ++digits_total_;
      continue;
    }
    if (IsSpace(c) && digits_total_ == 0) continue;
    OnDigits();
    // A stopping '<' opens the next tag: the text scan finds it again.
    state_ = State::kText;
    return c == '<' ? p : p + 1;
  }
  return p;
}

void VoucherKeyScanner::OnTag(bool direct_close, std::string_view attrs) {
  state_ = State::kText;
  switch (tag_) {
    case Tag::kOther:
      return;
    case Tag::kVoucher:
      key_waits_ = false;
      if (direct_close) {
        bare_pending_ = true;
        return;
      }
      ++vouchers_seen_;
      date_offered_ = false;
      bare_pending_ = false;
      if (int64_t id = 0; alterIDFromAttrs(attrs, id) && id > 0) {
        AddKey({VoucherKey::kNoDate, id});
        key_waits_ = !out_of_memory_;
      }
      return;
    case Tag::kDate:
    case Tag::kAlterID:
      if (bare_pending_) {
        ++vouchers_seen_;
        bare_pending_ = false;
      }
      digits_for_ = tag_;
      digits_len_ = 0;
      digits_total_ = 0;
      state_ = State::kDigits;
      return;
    case Tag::kLineError:
    case Tag::kErrorMsg:
      refusal_tag_ = tag_;
      refusal_text_.clear();
      state_ = State::kRefusalText;
      return;
  }
}

void VoucherKeyScanner::OnRefusalText() {
  std::optional<std::string>& slot =
      refusal_tag_ == Tag::kLineError ? line_error_ : error_msg_;
  if (slot) {  // The first of each kind is reported.
    refusal_text_.clear();
    return;
  }
  // The element's text as the tree would read it: any encoding Tally
  // answers in, references resolved, trimmed.
  std::string text;
  auto doc = parseXML("<R>" + sanitizeTallyResponse(refusal_text_) + "</R>");
  if (doc) text = std::string(doc->root().child("R").text());
  if (text.empty()) {
    text = refusal_tag_ == Tag::kLineError ? "LINEERROR" : "ERRORMSG";
  }
  slot = std::move(text);
  refusal_text_.clear();
  refusal_text_.shrink_to_fit();
}

void VoucherKeyScanner::NoteTail(std::string_view chunk) {
  std::string_view kept = chunk;
  while (!kept.empty() && IsSpace(kept.back())) kept.remove_suffix(1);
  if (kept.empty()) {
    space_after_tail_ = space_after_tail_ || !chunk.empty();
    return;
  }
  // White space between two pieces stays one blank, so that pieces never
  // join into a closing tag that was not sent.
  if (space_after_tail_) tail_ += ' ';
  if (kept.size() >= kTail) {
    tail_.assign(kept.substr(kept.size() - kTail));
  } else {
    tail_.append(kept);
    if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
  }
  space_after_tail_ = kept.size() < chunk.size();
}

Status VoucherKeyScanner::Finish() {
  if (out_of_memory_) {
    return Errorf("out of memory after {} keys", keys_.size());
  }
  if (state_ == State::kRefusalText) OnRefusalText();  // Cut off inside it.
  if (const auto& r = line_error_ ? line_error_ : error_msg_) {
    return Error(fmt::format("tally refused the request: {}", *r),
                 kTallyRefused);
  }
  constexpr std::string_view kClose = "</ENVELOPE>";
  if (tail_.size() < kClose.size() ||
      !EqualFoldASCII(
          std::string_view(tail_).substr(tail_.size() - kClose.size()),
          kClose)) {
    return Wrapf(Error("unexpected EOF", net::kConnectionLost),
                 "the answer ended after {} bytes without its closing "
                 "</ENVELOPE>: {}",
                 bytes_seen_);
  }
  return OkStatus();
}

void VoucherKeyScanner::AddKey(const VoucherKey& k) {
  if (!keys_.push_back(k)) out_of_memory_ = true;
}

void VoucherKeyScanner::OnDigits() {
  OnDigitRun(digits_for_, std::string_view(digits_, digits_len_),
             digits_total_);
}

void VoucherKeyScanner::OnDigitRun(Tag tag, std::string_view digits,
                                   size_t total) {
  if (total == 0) return;
  if (tag == Tag::kDate) {
    if (total != 8) return;
    if (!last_date_valid_ || std::memcmp(last_date_, digits.data(), 8) != 0) {
      auto d8 = DayFromYYYYMMDD(digits);
      if (!d8) return;
      std::memcpy(last_date_, digits.data(), 8);
      last_day_ = *d8;
      last_date_valid_ = true;
    }
    OnDay(last_day_);
    return;
  }
  int64_t id = 0;
  if (ParseDigits(digits, id)) OnAlterID(id);
}

void VoucherKeyScanner::OnDay(int32_t d) {
  if (key_waits_) {
    keys_.back().set_day(d);
    key_waits_ = false;
  } else {
    date_offered_ = true;
    offered_day_ = d;
  }
}

void VoucherKeyScanner::OnAlterID(int64_t id) {
  if (id <= 0 || !date_offered_) return;
  AddKey({offered_day_, id});
  date_offered_ = false;
}

bool alterIDFromAttrs(std::string_view attrs, int64_t& out) {
  // The first ALTERID=" in the text (attribute lists are short: a plain
  // search for 'A' and a compare beats a general substring search).
  if (attrs.size() < 9) return false;
  size_t i = 0;
  for (;;) {
    const void* a = std::memchr(attrs.data() + i, 'A', attrs.size() - i);
    if (a == nullptr) return false;
    i = static_cast<size_t>(static_cast<const char*>(a) - attrs.data());
    if (attrs.size() - i >= 9 &&
        std::memcmp(attrs.data() + i, "ALTERID=\"", 9) == 0) {
      break;
    }
    ++i;
  }
  i += 9;
  while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t')) ++i;
  const size_t start = i;
  while (i < attrs.size() && IsDigitASCII(attrs[i])) ++i;
  if (i == start) return false;
  return ParseDigits(attrs.substr(start, std::min<size_t>(i - start, 20)), out);
}

std::vector<VoucherKey> InWindow(std::span<const VoucherKey> keys,
                                 const Time& from, const Time& to) {
  // Counted first, so that a window of millions of keys is held once rather
  // than through a vector's doublings.
  const int32_t first = DayNumber(from);
  const int32_t last = DayNumber(to);
  const auto inside = [&](const VoucherKey& k) {
    return k.has_date() && k.day() >= first && k.day() <= last;
  };
  std::vector<VoucherKey> out;
  out.reserve(
      static_cast<size_t>(std::count_if(keys.begin(), keys.end(), inside)));
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(out), inside);
  return out;
}

std::vector<VoucherKey> batchKeys(std::span<const VoucherKey> keys,
                                  const Time& from, const Time& to, int64_t lo,
                                  int64_t hi) {
  const int32_t first = DayNumber(from);
  const int32_t last = DayNumber(to);
  std::vector<VoucherKey> out;
  for (const VoucherKey& k : keys) {
    if (!k.has_date() || k.day() < first || k.day() > last) continue;
    if (lo >= 1 && k.AlterID() <= lo) continue;
    if (hi >= 1 && k.AlterID() > hi) continue;
    out.push_back(k);
  }
  return out;
}

namespace {

// (day, AlterID) order.
bool KeyLess(const VoucherKey& a, const VoucherKey& b) {
  return a.day() != b.day() ? a.day() < b.day() : a.AlterID() < b.AlterID();
}

}  // namespace

void SortKeys(std::span<VoucherKey> keys) {
  std::sort(keys.begin(), keys.end(), KeyLess);
}

std::vector<VoucherKey> sortedBatchKeys(std::span<const VoucherKey> sorted,
                                        const VoucherBatch& b) {
  // A batch is whole days, or AlterIDs of one day: either way one stretch
  // of the sorted keys. Anything else is filtered the plain way.
  if (b.From != b.To && (b.Lo != 0 || b.Hi != 0)) {
    return batchKeys(sorted, b.From, b.To, b.Lo, b.Hi);
  }
  const int32_t first = DayNumber(b.From);
  const int32_t last = DayNumber(b.To);
  // Keys sort after every undated one (kNoDate is the lowest day).
  const auto begin = std::partition_point(
      sorted.begin(), sorted.end(), [&](const VoucherKey& k) {
        return k.day() < first ||
               (k.day() == first && b.Lo >= 1 && k.AlterID() <= b.Lo);
      });
  const auto end =
      std::partition_point(begin, sorted.end(), [&](const VoucherKey& k) {
        return k.day() < last ||
               (k.day() == last && (b.Hi < 1 || k.AlterID() <= b.Hi));
      });
  return {begin, end};
}

std::vector<VoucherBatch> PlanVoucherBatches(std::span<const VoucherKey> keys,
                                             int64_t size) {
  // Tally lists a window's vouchers in date order, so each day is normally
  // one run of keys and the plan needs no copy of them. Otherwise (or when
  // a key never got its date, which cannot be placed on a day) the dated
  // keys are copied and put in date order first.
  std::span<const VoucherKey> dated = keys;
  std::vector<VoucherKey> sorted;
  const bool in_order =
      std::all_of(keys.begin(), keys.end(),
                  [](const VoucherKey& k) { return k.has_date(); }) &&
      std::is_sorted(keys.begin(), keys.end(),
                     [](const VoucherKey& a, const VoucherKey& b) {
                       return a.day() < b.day();
                     });
  if (!in_order) {
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(sorted),
                 [](const VoucherKey& k) { return k.has_date(); });
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const VoucherKey& a, const VoucherKey& b) {
                       return a.day() < b.day();
                     });
    dated = sorted;
  }

  const size_t n = dated.size();
  // The end of the run of keys on the day that starts at i.
  const auto day_end = [&](size_t i) {
    size_t j = i + 1;
    while (j < n && dated[j].day() == dated[i].day()) ++j;
    return j;
  };
  const auto day_time = [](int32_t d) {
    return Time{static_cast<int64_t>(d) * kSecondsPerDay, 0, 0};
  };
  std::vector<VoucherBatch> batches;
  for (size_t i = 0; i < n;) {
    const int32_t first = dated[i].day();
    size_t next = day_end(i);
    int64_t total = static_cast<int64_t>(next - i);
    if (size > 0 && total > size) {
      // A day too heavy alone: sliced by AlterID.
      std::vector<int64_t> ids;
      ids.reserve(next - i);
      for (size_t k = i; k < next; ++k) ids.push_back(dated[k].AlterID());
      for (const AlterIDChunk& c : PlanAlterIDChunks(ids, size)) {
        batches.push_back(
            {day_time(first), day_time(first), c.Lo, c.Hi, c.Count});
      }
      i = next;
      continue;
    }
    int32_t last = first;
    // Only the following calendar day joins: a batch never spans a day
    // without vouchers.
    while (next < n && int64_t{dated[next].day()} == int64_t{last} + 1) {
      const size_t after = day_end(next);
      const int64_t count = static_cast<int64_t>(after - next);
      if (size > 0 && total + count > size) break;
      total += count;
      last = dated[next].day();
      next = after;
    }
    batches.push_back({day_time(first), day_time(last), 0, 0, total});
    i = next;
  }
  return batches;
}

}  // namespace korvane::tally
