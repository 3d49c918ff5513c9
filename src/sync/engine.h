// The sync engine: one cycle over the ticked companies, and for each
// company one run that brings its books up to date in the cloud. Masters
// first (cached for hours), then the vouchers altered since the last
// upload (or, on a full scan, every voucher of the window read in planned
// batches), the open bills, and on a full scan the financial snapshot.
//
// The engine is the only writer of the voucher cursor. That cursor, locally
// and in the cloud, moves only past vouchers the cloud has acknowledged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/sync_client.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "state/cursor_store.h"
#include "sync/chunked.h"
#include "sync/mapping.h"
#include "sync/reconcile.h"
#include "sync/scheduler.h"
#include "sync/status.h"
#include "tally/gateway.h"

namespace korvane::sync {

// Ages, sizes and pauses of the engine; tests shrink them.
struct EngineOptions {
  // How long read masters are reused before they are read again.
  std::chrono::milliseconds masters_max_age = std::chrono::hours(6);
  // How long after a financial snapshot the next full scan comes.
  std::chrono::milliseconds full_scan_every = std::chrono::hours(6);
  size_t voucher_chunk = 1000;
  size_t master_chunk = 2000;
  size_t bill_chunk = 2000;
  // The clock the two ages above are measured on.
  std::function<Time()> now = [] { return Time::Now(); };
};

// A company's masters as last read and uploaded; never changed once
// stored, so readers need no lock.
struct CachedMasters {
  Time fetchedAt;
  Mapper mapper;
  GroupResolver resolver;
  std::vector<tally::Ledger> ledgers;  // With closing balances.
};

// Where a company run is shown on the status board: the phase callback
// sets (phase, 0, total) and gives a callback that sets (phase, done,
// total).
using PhaseFn = std::function<ProgressFn(std::string phase, int64_t total)>;

// A sync window of whole days, both ends inclusive. Today is the local
// calendar date; dates from the settings are taken as they are written.
struct Window {
  Date from;
  Date to;

  friend bool operator==(const Window&, const Window&) = default;
};

// 1 April of the financial year that `day` falls in.
Date FinancialYearStart(const Date& day);
// The global window on `today`: the financial year so far, with the
// settings' dates in place of either end where they are set and readable.
Window resolveWindow(const config::Settings& settings, const Date& today);
// A company's window on `today`: its own dates where set and readable, else
// the global ones; the global window (logged) when its start is after its
// end.
Window resolveCompanyWindow(const config::Settings& settings,
                            const config::CompanySyncConfig& company,
                            const Date& today);

// Thread-safety: runUpload and syncCompany run on one task at a time (the
// scheduler's cycle); the masters cache and the health memory are guarded
// for readers elsewhere. The services passed in must outlive the engine.
class Engine : public CycleRunner {
 public:
  Engine(tally::Gateway& tally, const cloud::Client& cloud,
         config::Store& store, state::Store& state, Status& status,
         EngineOptions options = {});

  // One cycle over every ticked company with a sync key, or over the one
  // named (exactly). Publishes its report on the status board when it
  // finishes. Errors: "company %q is not configured or not enabled%s"
  // (no report), or the context's error when it ends between companies
  // (the report so far).
  CycleOutcome runUpload(const Context& ctx, bool full,
                         std::string_view company) override;

  // One company's run over `window`; counts, warnings and failure samples
  // go into `report`. `tally_alter_id` is the AlterID of the company's last
  // voucher change as Tally's company list gave it (0: not given); below
  // the cursor, the books were restored from an older backup. Errors fail
  // the company: the masters stage's, "fetch vouchers (%s..%s): %w", an
  // upload chunk's, "upload financials: %w", or the context's.
  korvane::Status syncCompany(const Context& ctx, const Window& window,
                              const config::CompanySyncConfig& company,
                              CompanyReport& report, bool full,
                              int64_t tally_alter_id);

 private:
  struct MastersRead {
    Mapper mapper;
    GroupResolver resolver;
    std::vector<tally::Ledger> ledgers;
  };

  // Masters.
  Result<MastersRead> fetchAndUploadMasters(
      const Context& ctx, CompanyReport& report, int64_t pause_ms,
      const PhaseFn& phase, const config::CompanySyncConfig& company);
  std::shared_ptr<const CachedMasters> cachedMasters(const std::string& key,
                                                     bool full);
  std::shared_ptr<const CachedMasters> storeMasters(const std::string& key,
                                                    MastersRead masters);

  // The company run's stages.
  void reconcileCursor(const Context& ctx, std::string_view company,
                       std::string_view sync_key, std::string_view entity);
  void syncOutstanding(const Context& ctx, const Window& window,
                       const config::CompanySyncConfig& company,
                       const Mapper& mapper, CompanyReport& report,
                       int64_t pause_ms, const PhaseFn& phase);
  korvane::Status postFinancials(const Context& ctx, const Window& window,
                                 const config::CompanySyncConfig& company,
                                 const CachedMasters& masters,
                                 class FinancialsBuilder& financials,
                                 int64_t pause_ms);

  // After a full scan, the cloud's vouchers of the window made equal to
  // Tally's (reconcile.h): `tally` holds the scan's day sums, `complete`
  // whether the scan ended whole. Never fails the run: what it could not do
  // is logged and, where the user must know, warned about.
  struct ReconcileOutcome {
    bool restored = false;  // The cloud held newer versions than Tally.
    bool compared = false;  // The day sums were compared.
    int64_t uploaded = 0;
    int64_t deleted = 0;
    std::set<Date> owed;  // Days whose vouchers did not all arrive.
  };
  class Reconciliation;
  ReconcileOutcome reconcileVouchers(const Context& ctx, const Window& window,
                                     const config::CompanySyncConfig& company,
                                     const Mapper& mapper,
                                     CompanyReport& report,
                                     const DayDigests& tally, bool complete,
                                     int64_t tally_chunk);
  // Between full scans: the days owed to the cloud (state's Owed) compared
  // with it again and what differs sent; gives the days still owed.
  std::set<Date> retryOwed(const Context& ctx, const Window& window,
                           const config::CompanySyncConfig& company,
                           const Mapper& mapper, CompanyReport& report,
                           const std::set<Date>& owed, int64_t tally_chunk);
  // Keeps the days still owed after a run, counting the runs in a row that
  // left some, and tells the user (by name after three).
  // `told`: the run has warned about them already (ranges Tally could not
  // export).
  void keepOwed(const std::string& company, CompanyReport& report,
                const std::set<Date>& owed, bool told);
  // Keeps, or forgets, the deletion of `entity`'s records ("vouchers",
  // "ledgers", ...) that waits for the user (state's Held and
  // HeldMasters); a held one is kept as it was when the set is the same.
  void holdDeletion(const std::string& company, const std::string& entity,
                    const std::vector<std::string>& gone,
                    const std::string& digest);
  void dropHeldDeletion(const std::string& company, const std::string& entity);
  // Removes from the cloud the records of `entity` that Tally no longer
  // holds, `gone` out of the `held` the comparison saw: nothing when the
  // evidence was not `complete`, and when DeletionNeedsConsent, only the
  // very set the user agreed to (else it is held and the user warned).
  // Gives how many the cloud removed.
  int64_t deleteGone(const Context& ctx,
                     const config::CompanySyncConfig& company,
                     CompanyReport& report, const std::string& entity,
                     const std::vector<std::string>& gone, bool complete,
                     const std::string& stamp, int64_t held);
  // After a masters read, each kind read whole compared with the GUIDs the
  // cloud holds of it, and the masters Tally no longer holds removed
  // (deleteGone). Masters without a GUID (their records keyed by one the
  // connector made) are never removed. Never fails the run; a cloud
  // without the listing is logged once.
  struct MasterGUIDs {
    std::string_view entity;  // As the cloud names it: "ledgers", ...
    std::vector<std::string> guids;
    bool whole = false;  // Tally's answer for this kind was read whole.
  };
  void reconcileMasters(const Context& ctx,
                        const config::CompanySyncConfig& company,
                        CompanyReport& report,
                        const std::vector<MasterGUIDs>& read);
  // After a restore from an older backup: the voucher cursor goes back to
  // Tally's highest AlterID, here and in the cloud, so that later changes,
  // which take AlterIDs already seen, are read.
  void rewindCursor(const Context& ctx,
                    const config::CompanySyncConfig& company, int64_t to,
                    int64_t count, const std::string& window_end);

  // The cycle's steps.
  // Fails when Tally's company of this name (`now`, null when Tally's list
  // lacks it) is not the one synced before (reconcile.h, CompanyChanged);
  // remembers it when first seen.
  korvane::Status checkCompanyIdentity(const config::CompanySyncConfig& company,
                                       const tally::Company* now);
  bool remapRenamedCompanies(const std::vector<tally::Company>& listed);
  // Clears the company's mapping and unticks it, only while it still holds
  // `refused_key`, the key the cloud refused.
  void forgetCloudMapping(std::string_view company,
                          std::string_view refused_key);
  void reportHealth(const Context& ctx,
                    const config::CompanySyncConfig& company,
                    const std::optional<Error>& err);

  // Constant after construction.
  tally::Gateway& tally_;
  const cloud::Client& cloud_;
  config::Store& store_;
  state::Store& state_;
  Status& status_;
  const EngineOptions options_;

  std::mutex mastersMu_;
  // Company name, NUL, sync key -> the masters last read. Guarded by
  // mastersMu_.
  std::map<std::string, std::shared_ptr<const CachedMasters>> mastersCache_;

  std::mutex healthMu_;
  // Whether each company's last run failed. Guarded by healthMu_.
  std::map<std::string, bool, std::less<>> lastFailed_;
};

// How long before `now` the instant `then` was, in milliseconds; safe for
// the zero time.
std::chrono::milliseconds Age(const Time& now, const Time& then);

// The first line of `text`, cut to 159 bytes and "…" when longer than 160.
std::string firstLine(std::string_view text);

}  // namespace korvane::sync
