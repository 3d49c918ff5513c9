#include "tally/keypass.h"

#include <algorithm>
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

void VoucherKeyScanner::Feed(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    switch (state_) {
      case State::kText: {
        const void* lt = std::memchr(s.data() + i, '<', s.size() - i);
        if (lt == nullptr) return;
        i = static_cast<const char*>(lt) - s.data() + 1;
        state_ = State::kName;
        name_len_ = 0;
        name_overflow_ = false;
        break;
      }
      case State::kName:
        i = ScanName(s, i);
        break;
      case State::kAttrs:
        i = ScanAttrs(s, i);
        break;
      case State::kDigits:
        i = ScanDigits(s, i);
        break;
    }
  }
}

size_t VoucherKeyScanner::ScanName(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsSpace(c) || c == '/' || c == '>') {
      const std::string_view name(name_, name_len_);
      tag_ = Tag::kOther;
      if (!name_overflow_) {
        if (name == "VOUCHER") {
          tag_ = Tag::kVoucher;
        } else if (name == "DATE") {
          tag_ = Tag::kDate;
        } else if (name == "ALTERID") {
          tag_ = Tag::kAlterID;
        }
      }
      if (c == '>') {
        OnTag(/*direct_close=*/true);
      } else {
        attrs_.clear();
        state_ = State::kAttrs;
      }
      return i + 1;
    }
    if (name_len_ < kMaxName) {
      name_[name_len_++] = c;
    } else {
      name_overflow_ = true;
    }
  }
  return i;
}

size_t VoucherKeyScanner::ScanAttrs(std::string_view s, size_t i) {
  const char* start = s.data() + i;
  const void* gt = std::memchr(start, '>', s.size() - i);
  const size_t len =
      gt ? static_cast<size_t>(static_cast<const char*>(gt) - start)
         : s.size() - i;
  // Only a voucher tag's attributes are ever read.
  if (tag_ == Tag::kVoucher && attrs_.size() < kMaxAttrs) {
    attrs_.append(start, std::min(len, kMaxAttrs - attrs_.size()));
  }
  if (gt == nullptr) return s.size();
  OnTag(/*direct_close=*/false);
  return i + len + 1;
}

void VoucherKeyScanner::OnTag(bool direct_close) {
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
      if (int64_t id = 0; alterIDFromAttrs(attrs_, id) && id > 0) {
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

size_t VoucherKeyScanner::ScanDigits(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c)) {
      if (digits_len_ < kMaxDigits) digits_[digits_len_] = c, ++digits_len_;
      ++digits_total_;
      continue;
    }
    if (IsSpace(c) && digits_total_ == 0) continue;
    OnDigits();
    if (c == '<') {  // Pushed back: it opens the next tag.
      state_ = State::kName;
      name_len_ = 0;
      name_overflow_ = false;
    } else {
      state_ = State::kText;
    }
    return i + 1;
  }
  return i;
}

void VoucherKeyScanner::OnDigits() {
  if (digits_total_ == 0) return;
  const std::string_view digits(digits_, digits_len_);
  if (digits_for_ == Tag::kDate) {
    if (digits_total_ != 8) return;
    auto date = ParseDate(digits);
    if (!date) return;
    const int32_t d = DayNumber(*date);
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
  const size_t at = attrs.find("ALTERID=\"");
  if (at == std::string_view::npos) return false;
  size_t i = at + 9;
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
