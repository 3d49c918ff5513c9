// Reconciliation: after a full scan, the cloud's vouchers of the window are
// brought to what Tally holds, whatever their AlterIDs say. Cursors make
// the common case cheap but miss vouchers that enter the window as the
// date moves on, vouchers restored from an older backup (their AlterIDs go
// back), vouchers deleted or moved out of the window, and records the
// cloud refused or Tally could not export. The full scan therefore also
// sums each day of Tally's vouchers (cloud/voucher_digest.h) and asks the
// cloud for the same sums; only the days that differ are read again from
// Tally and named by the cloud, and only their differences travel.
//
// Deletions are taken only from complete evidence: a scan and a re-read
// that ended whole, with nothing skipped or missing; vouchers without a
// GUID are never compared. A large deletion is held until the user agrees.
//
// Masters are compared whenever they are read from Tally (every few hours,
// see Engine::reconcileMasters): each kind read whole against the GUIDs the
// cloud holds of it, under the same rules.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/sync_client.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "state/cursor_store.h"
#include "tally/masters.h"

namespace korvane::sync {

struct Window;

// Per date, the count and the digest of vouchers with a GUID, each
// digested with its AlterID and content (cloud/voucher_digest.h).
class DayDigests {
 public:
  struct Day {
    int64_t count = 0;
    uint64_t digest = 0;
    friend bool operator==(const Day&, const Day&) = default;
  };

  void Add(const Date& day, std::string_view guid, int64_t alter_id,
           std::string_view content_digest);
  const std::map<Date, Day>& days() const { return days_; }

 private:
  std::map<Date, Day> days_;
};

// The days of `window` whose count or digest differ between Tally's and
// the cloud's sums (a day one side lacks counts as empty there), in order.
// Cloud days that are not YYYY-MM-DD, or lie outside the window, are
// ignored.
std::vector<Date> DifferingDays(const DayDigests& tally,
                                const std::vector<cloud::VoucherDay>& cloud,
                                const Window& window);

// The days as runs of consecutive days, joined where no more than `gap`
// days lie between two of them, so that a few requests cover them all.
std::vector<Window> DayRuns(const std::vector<Date>& days, int gap);

// Days whose vouchers have not all reached the cloud, as the state file
// keeps them (state::Owed's ranges) and back; unreadable ranges are
// dropped.
std::set<Date> OwedDaysOf(const std::vector<state::DayRange>& ranges);
std::vector<state::DayRange> OwedRanges(const std::set<Date>& days);
// The days from..to, both included, added to `days`.
void AddDays(std::set<Date>& days, const Date& from, const Date& to);
// "2025-04-01..2025-04-03, 2025-04-09" for at most `most` runs, then
// " and N more".
std::string DescribeDays(const std::set<Date>& days, size_t most = 5);

// Whether the company Tally answers now is another one than the company
// `was` synced before under the same name: the GUIDs differ, or, where
// either side lacks a GUID, the books-from dates differ. A side that lacks
// both is taken as the same company. The text says what changed; empty
// when it is the same company.
std::string CompanyChanged(const state::TallyIdentity& was,
                           const tally::Company& now);

// Whether a deletion of `count` vouchers out of a window holding `held`
// must wait for the user: more than 500, or more than 5% of them.
bool DeletionNeedsConsent(int64_t count, int64_t held);

// Names a set of GUIDs whatever their order (DigestText of their hash).
std::string DeletionDigest(std::vector<std::string> guids);

// AgreeToHeldDeletion's error when nothing, or another set, is held.
inline constexpr Sentinel kHeldDeletionChanged{"the held deletion changed"};

// The user agrees to a deletion held for `company`, the one named by
// `digest` as shown to them. For vouchers the next cycle is a full scan,
// for masters it reads the masters again (MastersDeletionAgreed); either
// removes those records when Tally still lacks exactly them (else it asks
// again). Errors: kHeldDeletionChanged when no deletion is held or another
// one than shown; the state file's.
korvane::Status AgreeToHeldDeletion(state::Store& state,
                                    std::string_view company,
                                    std::string_view digest);

// Whether the user agreed to a held deletion of masters, which the
// company's next cycle takes by reading its masters again at once.
bool MastersDeletionAgreed(const state::CompanyState& company);

}  // namespace korvane::sync
