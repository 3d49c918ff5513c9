#include "tally/keypass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "tally/masters.h"
#include "tally/values.h"

namespace korvane::tally {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  for (char c : digits) {
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time VoucherKey::Date() const {
  if (!has_date()) return Time{};
  return Time{static_cast<int64_t>(day) * kSecondsPerDay, 0, 0};
}

VoucherKeyScanner::VoucherKeyScanner() { attrs_.reserve(kMaxAttrs); }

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

constexpr std::string_view kNames[] = {"VOUCHER", "DATE", "ALTERID"};

}  // namespace

// Only three tag names matter. A name is matched against them as its bytes
// arrive; as soon as it cannot be one of them the scan goes back to looking
// for the next '<' from that byte on, so an unknown tag costs a byte or two.
// (The bytes of an unknown tag up to its '>' are therefore read as text: in
// markup a '<' cannot stand inside a tag, and the three names never do.)
void VoucherKeyScanner::Feed(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    switch (state_) {
      case State::kText: {
        p = Find(p, end, '<');
        if (p == end) return;
        ++p;
        name_len_ = 0;
        // Whole names inside the chunk are decided in place.
        if (end - p >= 8) {
          Tag tag = Tag::kOther;
          size_t len = 0;
          if (p[0] == 'D' && std::memcmp(p, "DATE", 4) == 0 && NameStop(p[4])) {
            tag = Tag::kDate, len = 4;
          } else if (p[0] == 'V' && std::memcmp(p, "VOUCHER", 7) == 0 &&
                     NameStop(p[7])) {
            tag = Tag::kVoucher, len = 7;
          } else if (p[0] == 'A' && std::memcmp(p, "ALTERID", 7) == 0 &&
                     NameStop(p[7])) {
            tag = Tag::kAlterID, len = 7;
          }
          if (tag == Tag::kOther) continue;  // Back to the text scan.
          p += len;
          const char stop = *p++;
          if (tag == Tag::kVoucher) {
            StartTag(tag, stop);
            continue;
          }
          // DATE and ALTERID: their value is read in place when it ends
          // inside this chunk; otherwise the byte-wise states take over.
          const char* body = p;
          if (stop != '>') {
            const char* gt = Find(p, end, '>');
            if (gt == end) {
              StartTag(tag, stop);
              continue;
            }
            body = gt + 1;
          }
          if (bare_pending_) {
            ++vouchers_seen_;
            bare_pending_ = false;
          }
          const char* q = body;
          while (q < end && IsSpace(*q)) ++q;
          const char* digits = q;
          while (q < end && IsDigit(*q)) ++q;
          if (q == end) {
            digits_for_ = tag;
            digits_len_ = 0;
            digits_total_ = 0;
            state_ = State::kDigits;
            p = body;
            continue;
          }
          const size_t total = static_cast<size_t>(q - digits);
          OnDigitRun(tag, std::string_view(digits, std::min(total, kMaxDigits)),
                     total);
          p = *q == '<' ? q : q + 1;
          continue;
        }
        state_ = State::kName;
        break;
      }
      case State::kName: {
        const char c = *p;
        if (NameStop(c)) {
          const std::string_view name(name_, name_len_);
          ++p;
          if (name == kNames[0]) {
            StartTag(Tag::kVoucher, c);
          } else if (name == kNames[1]) {
            StartTag(Tag::kDate, c);
          } else if (name == kNames[2]) {
            StartTag(Tag::kAlterID, c);
          } else {
            state_ = State::kText;  // An end tag, or a prefix of a name.
          }
          break;
        }
        name_[name_len_++] = c;
        const std::string_view name(name_, name_len_);
        bool could_be = false;
        for (std::string_view known : kNames) {
          could_be = could_be || known.starts_with(name);
        }
        if (!could_be) {
          state_ = State::kText;  // Re-read this byte as text.
          break;
        }
        ++p;
        break;
      }
      case State::kAttrs: {
        const char* gt = Find(p, end, '>');
        std::string_view attrs;
        // Only a voucher tag's attributes are ever read, and at most
        // kMaxAttrs of them; when they lie whole in this chunk they are read
        // in place.
        if (tag_ == Tag::kVoucher) {
          if (attrs_.empty() && gt != end) {
            attrs = std::string_view(p, std::min<size_t>(gt - p, kMaxAttrs));
          } else {
            if (attrs_.size() < kMaxAttrs) {
              attrs_.append(p,
                            std::min<size_t>(gt - p, kMaxAttrs - attrs_.size()));
            }
            attrs = attrs_;
          }
        }
        if (gt == end) return;
        p = gt + 1;
        OnTag(/*direct_close=*/false, attrs);
        break;
      }
      case State::kDigits:
        p = ScanDigits(p, end);
        break;
    }
  }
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
    if (IsDigit(c)) {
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
        keys_.push_back({VoucherKey::kNoDate, id});
        key_waits_ = true;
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
  }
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
    // Vouchers come in date order, so most dates repeat the last one.
    if (!last_date_valid_ || std::memcmp(last_date_, digits.data(), 8) != 0) {
      auto d8 = DayFromYYYYMMDD(digits);
      if (!d8) return;
      std::memcpy(last_date_, digits.data(), 8);
      last_day_ = *d8;
      last_date_valid_ = true;
    }
    const int32_t d = last_day_;
    if (key_waits_) {
      keys_.back().day = d;
      key_waits_ = false;
    } else {
      date_offered_ = true;
      offered_day_ = d;
    }
    return;
  }
  int64_t id = 0;
  if (!ParseDigits(digits, id) || id <= 0 || !date_offered_) return;
  keys_.push_back({offered_day_, id});
  date_offered_ = false;
}

bool alterIDFromAttrs(std::string_view attrs, int64_t& out) {
  // The first ALTERID=" in the text (attribute lists are short: a plain
  // search for 'A' and a compare beats a general substring search).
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
  while (i < attrs.size() && IsDigit(attrs[i])) ++i;
  if (i == start) return false;
  return ParseDigits(attrs.substr(start, std::min<size_t>(i - start, 20)), out);
}

std::vector<VoucherKey> InWindow(std::span<const VoucherKey> keys,
                                 const Time& from, const Time& to) {
  return batchKeys(keys, from, to, 0, 0);
}

std::vector<VoucherKey> batchKeys(std::span<const VoucherKey> keys,
                                  const Time& from, const Time& to,
                                  int64_t lo, int64_t hi) {
  const int32_t first = DayNumber(from);
  const int32_t last = DayNumber(to);
  std::vector<VoucherKey> out;
  for (const VoucherKey& k : keys) {
    if (!k.has_date() || k.day < first || k.day > last) continue;
    if (lo >= 1 && k.AlterID <= lo) continue;
    if (hi >= 1 && k.AlterID > hi) continue;
    out.push_back(k);
  }
  return out;
}

std::vector<VoucherBatch> PlanVoucherBatches(std::span<const VoucherKey> keys,
                                             int64_t size) {
  std::vector<VoucherBatch> batches;
  std::map<int32_t, std::vector<int64_t>> by_day;
  for (const VoucherKey& k : keys) {
    // A key that never got its date cannot be placed on a day; the window
    // check keeps such keys out before planning.
    if (k.has_date()) by_day[k.day].push_back(k.AlterID);
  }
  auto day_time = [](int32_t d) {
    return Time{static_cast<int64_t>(d) * kSecondsPerDay, 0, 0};
  };
  for (auto it = by_day.begin(); it != by_day.end();) {
    const auto count = [](auto i) {
      return static_cast<int64_t>(i->second.size());
    };
    if (size > 0 && count(it) > size) {
      std::vector<int64_t>& ids = it->second;
      std::sort(ids.begin(), ids.end());
      for (const AlterIDChunk& c : PlanAlterIDChunks(ids, size)) {
        batches.push_back(
            {day_time(it->first), day_time(it->first), c.Lo, c.Hi, c.Count});
      }
      ++it;
      continue;
    }
    auto last = it;
    int64_t total = count(it);
    for (auto next = std::next(it); next != by_day.end(); ++next) {
      if (next->first != last->first + 1) break;  // A day without vouchers.
      if (size > 0 && total + count(next) > size) break;
      total += count(next);
      last = next;
    }
    batches.push_back({day_time(it->first), day_time(last->first), 0, 0, total});
    it = std::next(last);
  }
  return batches;
}

}  // namespace korvane::tally
