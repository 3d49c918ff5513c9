/*
 * Fetches a company's vouchers for a range of days from Tally in requests small enough for it to
 * answer. A light key pass first lists the day and AlterID of each voucher; the keys are planned
 * into batches, and FetchVoucherRange requests each batch in turn. A request that times out or
 * loses its connection is halved by dates or AlterIDs until the halves succeed or are given up and
 * reported as skipped. Vouchers flow from the VoucherStream through FetchState's deliver, which
 * drops repeated GUIDs, to the caller's sink in groups. The "since" functions instead send a
 * single unplanned request.
 */
#include "tally/windowed.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <set>
#include <tuple>
#include <utility>

#include "core/file_util.h"
#include "core/gofmt.h"
#include "core/log.h"
#include "core/string_set.h"
#include "crypto/sha256.h"
#include "net/http_client.h"
#include "platform/memory.h"
#include "tally/client_internal.h"
#include "tally/keypass_internal.h"
#include "tally/masters.h"
#include "tally/requests.h"
#include "tally/values.h"
#include "tally/windowed_internal.h"

namespace korvane::tally {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Caps the batch lines LogPlan writes; the rest are summed up in one line.
constexpr size_t kBatchesListed = 40;
// Older dumps are pruned to this number before a new one is written, so up to ten files stay in
// the folder.
constexpr size_t kDumpsKept = 9;
// Vouchers handed to the sink at a time.
constexpr size_t kHandOver = 256;

// Go's Duration.Round: halves away from zero.
nanoseconds RoundTo(nanoseconds d, nanoseconds unit) {
  // 1500 ms in units of a second gives q = 1 and r = 500 ms; twice r reaches the unit, so the
  // result is 2 s, while 1499 ms gives 1 s.
  auto q = d / unit;
  auto r = d % unit;
  if (r + r >= unit) ++q;
  return q * unit;
}

std::string Seconds(nanoseconds d) {
  return FormatDuration(RoundTo(d, std::chrono::seconds(1)));
}
std::string Millis(nanoseconds d) {
  return FormatDuration(RoundTo(d, milliseconds(1)));
}

int64_t DaysBetween(const Time& from, const Time& to) {
  // Both end days count: 2 April to 4 April differ by 172800 seconds, which gives 2 + 1 = 3 days.
  return (day(to).unix_seconds - day(from).unix_seconds) / 86400 + 1;
}

// State of one window, shared by its requests and their halves. A window
// runs in one task.
struct FetchState {
  // Client and timings are held by reference and must outlive the state; the company name is a
  // copy.
  Client& client;
  std::string company;
  const WindowTimings& timings;
  // Takes each voucher as it is read, even from an answer that fails
  // later (a voucher read whole is good whatever follows it).
  std::function<Status(Voucher)> deliver;
  // The shortest time per voucher of the answers so far; 0 means none has brought a voucher yet,
  // and requestBudget then uses its cold figures.
  nanoseconds best_per_voucher{0};
  // AlterIDs of the vouchers handed over, and of the keys in ranges given
  // up, which are reported as skipped and so are not missing as well.
  std::vector<int64_t> got_ids;
  std::vector<int64_t> skipped_ids;
  // Counted before duplicates are dropped, so it shows how broadly Tally really answered.
  int64_t read_in_batch = 0;  // Vouchers read for the current batch.
  // Raised before a piece is parsed, so a group handed over while parsing it already reports that
  // piece's bytes.
  int64_t bytes_read = 0;     // Of voucher answers, in the window.
  // Tells the sink's own error, which is returned as it is, from a parsing error, which gets the
  // range added to its text.
  bool deliver_failed = false;
};

// One request's range: the days from..to, AlterIDs above lo and up to hi
// (0: no bound), and the keys it is expected to bring.
struct VoucherRange {
  Time from, to;
  int64_t lo = 0, hi = 0;
  std::vector<VoucherKey> keys;

  int64_t n() const { return static_cast<int64_t>(keys.size()); }
  std::string ids() const { return describeAlterIDRange(lo, hi); }
};

// Declared early because the calls form a circle: FetchVoucherRange, AfterFailure, FetchHalves and
// back, one level deeper each time.
Result<WindowedVouchers> FetchVoucherRange(const Context& ctx, FetchState& st,
                                           VoucherRange range, int depth);

// The two halves of a range that failed in a way worth halving: by dates
// while it has no AlterID bounds and spans more than one day, else by
// AlterIDs. Logs the split; nothing when the range cannot be halved.
std::optional<std::pair<VoucherRange, VoucherRange>> Halve(
    const FetchState& st, const VoucherRange& r, const Error& err) {
  // Date halves keep both AlterID bounds at 0 and so can be split by date again. Once a range has
  // an AlterID bound, its further halves are cut by AlterID only.
  if (r.lo == 0 && r.hi == 0) {
    if (auto split = splitByDate(r.keys)) {
      Logf(
          "tally: vouchers {}..{} for {} did not come back ({}) — "
          "splitting the DATE range into {}..{} ({}) and {}..{} ({})",
          FormatDate(r.from), FormatDate(r.to), Quote(st.company), err,
          FormatDate(split->left_first), FormatDate(split->left_last),
          split->left.size(), FormatDate(split->right_first),
          FormatDate(split->right_last), split->right.size());
      // Each half runs from its first to its last day that holds keys, so empty days between the
      // halves are not requested.
      return std::pair{VoucherRange{split->left_first, split->left_last, 0, 0,
                                    std::move(split->left)},
                       VoucherRange{split->right_first, split->right_last, 0, 0,
                                    std::move(split->right)}};
    }
  }
  // Also reached when all the keys fall on one day, where splitByDate gives nothing.
  const std::optional<int64_t> at = splitAlterIDs(alterIDsOf(r.keys));
  if (!at) return std::nullopt;
  Logf(
      "tally: vouchers {}..{} {} for {} was too heavy ({}) — splitting {} "
      "voucher(s) at AlterID {}",
      FormatDate(r.from), FormatDate(r.to), r.ids(), Quote(st.company), err,
      r.n(), *at);
  // The lower bound is exclusive and the upper one inclusive, so using the same AlterID as one
  // half's upper and the other's lower bound neither repeats nor loses a voucher. Split at 50, the
  // range above 0 up to 90 becomes 1 to 50 and 51 to 90. An upper bound of 0 stays open in the
  // second half.
  std::pair halves{VoucherRange{r.from, r.to, r.lo, *at, {}},
                   VoucherRange{r.from, r.to, *at, r.hi, {}}};
  // The test has to match the requests' bounds, since these keys decide each half's budget and
  // what is reported as lost.
  for (const VoucherKey& k : r.keys) {
    (k.AlterID() <= *at ? halves.first : halves.second).keys.push_back(k);
  }
  return halves;
}

// Fetches two halves in turn after the pause, and joins their results.
Result<WindowedVouchers> FetchHalves(
    const Context& ctx, FetchState& st,
    std::pair<VoucherRange, VoucherRange> halves, int depth) {
  // Ends early with an error when the context does, in which case neither half is requested.
  if (Status s = sleep(ctx, st.timings.split_pause); !s) return s.error();
  auto left = FetchVoucherRange(ctx, st, std::move(halves.first), depth + 1);
  // An error here ends the whole window. A range that was given up is not an error; it comes back
  // as a skipped entry, and the second half is still fetched.
  if (!left) return left.error();
  auto right = FetchVoucherRange(ctx, st, std::move(halves.second), depth + 1);
  if (!right) return right.error();
  WindowedVouchers out = std::move(*left);
  // Only the skipped ranges need joining, because the vouchers themselves have already gone
  // through deliver.
  for (auto& s : right->skipped) out.skipped.push_back(std::move(s));
  return out;
}

// What a failed request leads to: the window's end, halves, or the range
// given up.
Result<WindowedVouchers> AfterFailure(const Context& ctx, FetchState& st,
                                      VoucherRange range, int depth,
                                      const Error& err) {
  // Has to come first: when the caller's own context has ended, the failed request may look like a
  // timeout, and halving it would only send more requests.
  if (auto ended = ctx.Err()) return *ended;
  if (!worthSplitting(err)) {
    return Wrapf(err, "fetching vouchers for {}: {}", range.ids());
  }
  // The first request of a batch has depth 0. With a maximum of 3, requests at depths 0, 1 and 2
  // may be halved and one at depth 3 is given up.
  if (depth < st.timings.max_depth) {
    if (auto halves = Halve(st, range, err)) {
      return FetchHalves(ctx, st, std::move(*halves), depth);
    }
  }
  // Vouchers read before the answer broke off are not lost with it.
  std::vector<int64_t> got = st.got_ids;
  // The copy is sorted for the binary search; the original keeps growing in order of arrival.
  std::sort(got.begin(), got.end());
  int64_t lost = 0;
  for (const VoucherKey& k : range.keys) {
    if (std::binary_search(got.begin(), got.end(), k.AlterID())) continue;
    // Recorded here so that FindMissing does not count the same voucher a second time as missing.
    st.skipped_ids.push_back(k.AlterID());
    ++lost;
  }
  Logf(
      "tally: giving up on vouchers {}..{} {} for {} after {} split(s) — "
      "SKIPPING {} voucher(s): {}",
      FormatDate(range.from), FormatDate(range.to), range.ids(),
      Quote(st.company), depth, lost, err);
  WindowedVouchers out;
  // If 50 keys were expected and 30 vouchers arrived before the break, 20 are reported. When all
  // had arrived, nothing was lost and no range is reported.
  if (lost > 0) {
    out.skipped.push_back(
        {range.lo, range.hi, lost, err.text(), range.from, range.to});
  }
  return out;
}

// The log lines of a range that came back, and what it teaches about
// Tally's speed.
void NoteAnswer(FetchState& st, const VoucherRange& range, int64_t got,
                nanoseconds elapsed, size_t answer_bytes) {
  const int64_t n = range.n();
  Logf(
      "tally: got {} voucher(s) for {}..{} {} in {} (expected {}, {} bytes "
      "of XML)",
      got, FormatDate(range.from), FormatDate(range.to), range.ids(),
      Millis(elapsed), n, answer_bytes);
  // Only logged: the surplus vouchers have already been delivered, and repeats are dropped there
  // by GUID.
  if (n > 0 && got > n) {
    Logf(
        "tally: WARNING {}..{} {} returned {} voucher(s) for a request "
        "bounded to {} — Tally did not honour that filter; de-duplication "
        "will absorb it, but this date is not being filtered as asked",
        FormatDate(range.from), FormatDate(range.to), range.ids(), got, n);
  }
  // Guards the division. 400 vouchers in 2 s give 5 ms each, which replaces the stored figure only
  // if it is lower or none is stored yet.
  if (got > 0) {
    const nanoseconds per = elapsed / got;
    if (st.best_per_voucher.count() == 0 || per < st.best_per_voucher) {
      st.best_per_voucher = per;
    }
  }
}

// Sends one request and parses the answer while it arrives, passing vouchers on at once. There are
// three outcomes: a reading or sink error ends the window, a failed or cut-off transfer goes to
// AfterFailure, and a complete answer returns an empty result, as its vouchers are already
// delivered.
Result<WindowedVouchers> FetchVoucherRange(const Context& ctx, FetchState& st,
                                           VoucherRange range, int depth) {
  const milliseconds budget =
      requestBudget(range.n(), st.best_per_voucher, st.timings);
  Logf(
      "tally: requesting vouchers {}..{}, {}, expecting {} voucher(s), "
      "budget {}",
      FormatDate(range.from), FormatDate(range.to), range.ids(), range.n(),
      Seconds(budget));

  const auto started = Clock::now();
  // Kept for the whole call, because a failed request is written to the dump folder with exactly
  // this text.
  const std::string body =
      VouchersRequest(st.company, range.from, range.to, range.lo, range.hi);
  int64_t got = 0;
  VoucherStream stream([&](Voucher v) {
    // Counted before deliver, which may drop the voucher as a duplicate: the speed and the log
    // lines are about what Tally sent.
    ++got;
    ++st.read_in_batch;
    return st.deliver(std::move(v));
  });
  std::optional<Error> read_failed;  // The reading's own, or the sink's.
  Status sent = [&] {
    // The time limit covers this one request and is released as soon as the transfer ends, before
    // any pause or halves begin.
    auto [req_ctx, release] = WithTimeout(ctx, budget);
    Status s = st.client.SendStreamWith(
        req_ctx, body, {.may_resend = false, .check_dead = false},
        [&](std::string_view chunk) {
          st.bytes_read += static_cast<int64_t>(chunk.size());
          Status fed = stream.Feed(chunk);
          if (fed) return true;
          // Returning false stops the transfer, which then reports a failure of its own. The real
          // cause is kept here and looked at before the transfer's status.
          read_failed = std::move(fed).error();
          return false;
        });
    release();
    return s;
  }();
  // Finish is asked only after a complete transfer; after a failed one, the transfer's own error
  // is the one that counts.
  Status whole = sent ? stream.Finish() : OkStatus();
  // A lost connection here means that the transfer ended normally but the XML stopped short. It
  // stays in whole and is handled below like a failed transfer; any other error is final.
  if (!whole && !Is(whole.error(), net::kConnectionLost)) {
    read_failed = std::move(whole).error();
  }
  if (read_failed) {
    if (st.deliver_failed) return *read_failed;
    return Wrapf(*read_failed, "parsing vouchers for {}: {}", range.ids());
  }
  // A transfer that failed, or an answer cut off part-way: worth halving.
  if (!sent || !whole) {
    const Error err = sent ? std::move(whole).error() : std::move(sent).error();
    Logf("tally: request for {}..{} {} failed after {}: {}",
         FormatDate(range.from), FormatDate(range.to), range.ids(),
         Millis(Clock::now() - started), err);
    // Done before halving, so each failing request is dumped, including failing halves. An empty
    // dump folder turns this off.
    dumpFailedRequest(st.timings.dump_dir, st.company, range.from, range.to,
                      range.lo, range.hi, body, err);
    return AfterFailure(ctx, st, std::move(range), depth, err);
  }
  NoteAnswer(st, range, got, Clock::now() - started,
             static_cast<size_t>(stream.bytes_in()));
  return WindowedVouchers{};
}

// Planned vouchers that did not come back: keys whose AlterID no voucher
// carries and that were not given up with a skipped range. A voucher
// altered after the key pass comes back with a new AlterID above every
// key's, so each such voucher may stand for one unmatched key. Gives the
// count, and the smallest unmatched AlterID (0 when the count is 0).
std::pair<int64_t, int64_t> FindMissing(std::span<const VoucherKey> planned,
                                        std::vector<int64_t> ids,
                                        int64_t pass_max,
                                        std::vector<int64_t> skipped_ids) {
  // Suppose keys 10, 11 and 12 were planned, pass_max is 12, and vouchers 10 and 15 came back.
  // Keys 11 and 12 are unmatched, 15 is newer and may be one of them after a change, so 1 is
  // missing and the lowest unmatched AlterID is 11.
  int64_t newer = 0;
  for (int64_t id : ids) newer += id > pass_max;
  std::sort(ids.begin(), ids.end());
  std::sort(skipped_ids.begin(), skipped_ids.end());
  int64_t unmatched = 0;
  int64_t lowest = 0;
  for (const VoucherKey& k : planned) {
    const int64_t id = k.AlterID();
    if (std::binary_search(ids.begin(), ids.end(), id) ||
        std::binary_search(skipped_ids.begin(), skipped_ids.end(), id)) {
      continue;
    }
    ++unmatched;
    if (lowest == 0 || id < lowest) lowest = id;
  }
  // Newer vouchers can outnumber the unmatched keys, since some may have been created after the
  // key pass; the count then stays at 0.
  const int64_t missing = std::max<int64_t>(unmatched - newer, 0);
  return {missing, missing > 0 ? lowest : 0};
}

std::string TimestampForDump() {
  const auto now = std::chrono::system_clock::now();
  const Time t = Time::FromSysTime(now);
  // The fraction is left out so that the text has fixed positions for the substr calls below; the
  // milliseconds are added at the end.
  const std::string rfc = FormatRFC3339(Time{t.unix_seconds, 0, 0});
  // 2006-01-02T15:04:05Z -> 20060102-150405
  std::string stamp = rfc.substr(0, 4) + rfc.substr(5, 2) + rfc.substr(8, 2) +
                      "-" + rfc.substr(11, 2) + rfc.substr(14, 2) +
                      rfc.substr(17, 2);
  // Padded to three digits, so 45 ms gives ".045". Names built from this stamp sort by time, which
  // pruneFailDumps relies on.
  return fmt::format("{}.{:03d}", stamp, t.nanos / 1'000'000);
}

}  // namespace

std::string SkippedRange::String() const {
  return fmt::format("{} ({} voucher(s)): {}", describeAlterIDRange(Lo, Hi),
                     Count, Reason);
}

// Once a speed is known, the budget is that time per voucher times the number expected and a
// factor: 5 ms, 400 vouchers and a factor of 3 would give 6 s before the limits apply. An expected
// number of 0 falls to the minimum. std::clamp requires that neither minimum exceeds max.
milliseconds requestBudget(int64_t n, nanoseconds best,
                           const WindowTimings& t) {
  if (best.count() > 0) {
    auto b = duration_cast<milliseconds>(best * n * t.warm_factor);
    return std::clamp(b, t.warm_min, t.max);
  }
  return std::clamp(t.cold_per_voucher * n, t.cold_min, t.max);
}

// Asks Tally for the keys of the range and scans them as they arrive, so the answer text need not
// be kept. The result also carries the number of vouchers seen, which can be higher than the
// number of keys that could be read.
Result<KeyPass> voucherKeys(const Context& ctx, Client& client,
                            std::string_view company, const Time& from,
                            const Time& to, const WindowTimings& timings) {
  auto [pass_ctx, release] = WithTimeout(ctx, timings.key_pass_limit);
  const std::string body = VoucherKeysRequest(company, from, to);
  const int64_t heap_before = platform::HeapInUseBytes();
  VoucherKeyScanner scanner;
  Status sent = client.sendStream(pass_ctx, body, [&](std::string_view chunk) {
    return scanner.Feed(chunk);  // False once the keys no longer fit.
  });
  release();
  // Called even when the transfer failed, because running out of room for keys is reported through
  // this status.
  Status whole = scanner.Finish();
  if (!sent) {
    // Keys that no longer fit stop the transfer; say why, not "aborted".
    if (scanner.out_of_memory()) {
      return Wrapf(whole.error(), "reading the voucher key pass: {}");
    }
    // With no byte received, the failure is the request's own; otherwise the text says that it
    // happened while reading.
    if (scanner.bytes_seen() == 0) return sent.error();
    return Wrapf(sent.error(), "reading the voucher key pass: {}");
  }
  if (!whole) {
    // A refusal keeps its own wording, without a prefix about reading.
    if (Is(whole.error(), kTallyRefused)) return whole.error();
    return Wrapf(whole.error(), "reading the voucher key pass: {}");
  }
  const int64_t heap_after = platform::HeapInUseBytes();
  KeyPass out{scanner.TakeKeys(), scanner.vouchers_seen()};
  Logf(
      "tally: key pass for {} {}..{}: {} voucher(s), {} key(s); connector "
      "heap {} -> {} MB",
      Quote(company), FormatDate(from), FormatDate(to), out.vouchers_seen,
      out.keys.size(), heap_before >> 20, heap_after >> 20);
  return out;
}

namespace {

// Logs the plan: its size, and the first batches.
void LogPlan(std::string_view company, const Time& from, const Time& to,
             std::span<const VoucherKey> keys,
             const std::vector<VoucherBatch>& batches) {
  size_t days = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Counts the changes of day between neighbours, which gives the number of dates only because
    // the keys are sorted by day.
    days += i == 0 || keys[i].day() != keys[i - 1].day();
  }
  Logf("tally: {} {}..{} — {} vouchers on {} dates, fetching in {} request(s)",
       Quote(company), FormatDate(from), FormatDate(to), keys.size(), days,
       batches.size());
  for (size_t i = 0; i < batches.size(); ++i) {
    if (i == kBatchesListed) {
      Logf("tally:   ... and {} more batch(es)",
           batches.size() - kBatchesListed);
      break;
    }
    const VoucherBatch& b = batches[i];
    Logf(
        "tally:   batch {}/{}: {}..{} ({} date(s)), {}, expecting {} "
        "voucher(s)",
        i + 1, batches.size(), FormatDate(b.From), FormatDate(b.To),
        DaysBetween(b.From, b.To), describeAlterIDRange(b.Lo, b.Hi), b.Count);
  }
}

// The window's keys from a key pass, in (day, AlterID) order, or nothing
// to fetch; the pass's own store is given back once they are copied.
Result<std::vector<VoucherKey>> PlannableKeys(std::string_view company,
                                              const Time& from, const Time& to,
                                              KeyPass& pass) {
  // Treating this as an empty window would pass off unreadable vouchers as none, so it is an
  // error. A pass that saw no vouchers at all goes on and returns an empty list.
  if (pass.vouchers_seen > 0 && pass.keys.empty()) {
    return Errorf(
        "cannot plan voucher batches for {}..{}: Tally returned {} vouchers "
        "but no readable DATE and ALTERID on any of them, so the window "
        "cannot be split into requests it can answer. Refusing to ask for it "
        "unplanned",
        FormatDate(from), FormatDate(to), pass.vouchers_seen);
  }
  std::vector<VoucherKey> keys = InWindow(pass.keys, from, to);
  if (keys.empty() && !pass.keys.empty()) {
    Logf(
        "tally: {} {}..{} holds no vouchers (Tally answered with {} dated "
        "outside the range, which is how it replies to an empty one) — "
        "nothing to fetch",
        Quote(company), FormatDate(from), FormatDate(to), pass.keys.size());
  }
  pass.keys = VoucherKeys{};  // The window's keys are all that is needed now.
  // In (day, AlterID) order each batch's keys are one stretch, found by
  // binary search.
  SortKeys(keys);
  return keys;
}

// Runs the key pass, plans the batches and fetches them one after another. The sink may already
// have taken many groups when an error is returned, so the caller must not treat a failed window
// as one that delivered nothing.
Result<WindowedVouchers> FetchWindow(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t chunk_size, const Time& to,
    const std::function<void(int, int)>& progress, const VoucherSink& sink,
    const WindowTimings& timings) {
  auto pass = voucherKeys(ctx, client, company, from, to, timings);
  if (!pass) {
    return Wrapf(pass.error(), "planning vouchers for {}..{}: {}",
                 FormatDate(from), FormatDate(to));
  }
  // Taken over all keys of the pass, including those dated outside the window, and before
  // PlannableKeys, which empties the pass's store.
  int64_t pass_max = 0;
  for (const VoucherKey& k : pass->keys) {
    pass_max = std::max(pass_max, k.AlterID());
  }
  auto keys = PlannableKeys(company, from, to, *pass);
  if (!keys) return keys.error();
  WindowedVouchers out;
  out.max_alter_id = pass_max;
  // An empty window still reports the highest AlterID seen, and neither the sink nor progress is
  // called.
  if (keys->empty()) return out;

  const std::vector<VoucherBatch> batches =
      PlanVoucherBatches(*keys, chunk_size);
  LogPlan(company, from, to, *keys, batches);
  // What stays for the whole window: the GUIDs handed over, and the
  // AlterIDs that came back (for the shortfall). Vouchers go to the sink
  // in groups as they are read.
  StringSet seen;
  std::vector<Voucher> group;
  WindowBatch at{0, static_cast<int>(batches.size()), pass_max};
  FetchState st{client, std::string(company), timings};
  auto hand_over = [&]() -> Status {
    if (group.empty()) return OkStatus();
    at.bytes_read = st.bytes_read;
    // The exchange empties the group before the sink runs, so no voucher is handed over twice,
    // even when the sink fails.
    Status taken = sink(std::exchange(group, {}), at);
    if (!taken) st.deliver_failed = true;
    return taken;
  };
  // Captures locals of this function by reference, the state itself among them, so st must not be
  // used after it returns.
  st.deliver = [&](Voucher v) -> Status {
    // The first copy of a GUID wins. This absorbs the overlap when a range is fetched again as
    // halves after part of its answer was already delivered.
    if (!v.GUID.empty() && !seen.Insert(v.GUID)) return OkStatus();
    st.got_ids.push_back(v.AlterID);
    group.push_back(std::move(v));
    return group.size() >= kHandOver ? hand_over() : OkStatus();
  };
  const int total = at.total;
  for (int i = 0; i < total; ++i) {
    // Checked before each batch, so a cancelled window sends no further request.
    if (auto ended = ctx.Err()) return *ended;
    if (progress) progress(i, total);
    at.index = i;
    st.read_in_batch = 0;
    const VoucherBatch& b = batches[i];
    // sortedBatchKeys needs the (day, AlterID) order set up by PlannableKeys. The depth starts
    // again at 0 for each batch.
    auto got = FetchVoucherRange(
        ctx, st, {b.From, b.To, b.Lo, b.Hi, sortedBatchKeys(*keys, b)}, 0);
    if (!got) return got.error();
    for (auto& s : got->skipped) out.skipped.push_back(std::move(s));
    const int64_t n = st.read_in_batch;
    // Both limits must be passed: with 300 expected, 1100 stays quiet because it is below 1200,
    // while 1300 is logged.
    if (b.Count > 0 && n > 1000 && n > 4 * b.Count) {
      Logf(
          "tally: batch {}..{} expected about {} vouchers and got {}; "
          "de-duplicating, but Tally answered more broadly than requested",
          FormatDate(b.From), FormatDate(b.To), b.Count, n);
    }
    // Flushes the rest of the batch, so a group never mixes vouchers of two batches and the index
    // given to the sink is right.
    if (Status taken = hand_over(); !taken) return taken.error();
  }
  if (progress) progress(total, total);
  // Both ID lists are given up here, as nothing reads them after the last batch.
  std::tie(out.missing, out.lowest_missing) = FindMissing(
      *keys, std::move(st.got_ids), pass_max, std::move(st.skipped_ids));
  if (out.missing > 0) {
    Logf(
        "tally: WARNING {} {}..{}: {} of the {} planned voucher(s) did not "
        "come back (deleted or moved in Tally during the sync, or left out "
        "of its answers)",
        Quote(company), FormatDate(from), FormatDate(to), out.missing,
        keys->size());
  }
  return out;
}

// Runs the fetch with the window's own failures (running out of memory)
// turned into errors of the window.
Result<WindowedVouchers> FetchWindowSafely(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t chunk_size, const Time& to,
    const std::function<void(int, int)>& progress, const VoucherSink& sink,
    const WindowTimings& timings) {
  // A window may hold millions of vouchers: running out of memory fails
  // this window, not the process.
  try {
    return FetchWindow(ctx, client, company, from, chunk_size, to, progress,
                       sink, timings);
  } catch (const std::bad_alloc&) {
    return Errorf("fetching vouchers for {} {}..{}: out of memory",
                  Quote(company), FormatDate(from), FormatDate(to));
  }
}

}  // namespace

// Gathers the whole window in memory through its own sink. On an error the vouchers gathered so
// far are dropped with it.
Result<WindowedVouchers> GetVouchersWindowed(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t chunk_size, const Time& to,
    const std::function<void(int, int)>& progress,
    const WindowTimings& timings) {
  std::vector<Voucher> all;
  auto out = FetchWindowSafely(
      ctx, client, company, from, chunk_size, to, progress,
      [&](std::vector<Voucher> batch, const WindowBatch&) -> Status {
        all.insert(all.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
        return OkStatus();
      },
      timings);
  if (!out) return out.error();
  out->vouchers = std::move(all);
  return out;
}

// Hands groups to the caller's sink as they are read and leaves the vouchers field of the result
// empty; the result carries only skipped ranges, shortfall and highest AlterID.
Result<WindowedVouchers> StreamVouchersWindowed(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t chunk_size, const Time& to,
    const std::function<void(int, int)>& progress, const VoucherSink& sink,
    const WindowTimings& timings) {
  return FetchWindowSafely(ctx, client, company, from, chunk_size, to, progress,
                           sink, timings);
}

// Fetches what has an AlterID above since in one request, with no key pass, halving or removal of
// duplicates. Returns how many vouchers were read; groups already taken by the sink stay taken if
// a later part fails.
Result<int64_t> StreamVouchersSince(
    const Context& ctx, Client& client, std::string_view company,
    const Time& from, int64_t since, const Time& to,
    const std::function<Status(std::vector<Voucher>, int64_t)>& sink) {
  std::vector<Voucher> group;
  bool sink_failed = false;
  int64_t bytes_read = 0;
  auto hand_over = [&]() -> Status {
    if (group.empty()) return OkStatus();
    Status taken = sink(std::exchange(group, {}), bytes_read);
    sink_failed = !taken;
    return taken;
  };
  VoucherStream stream([&](Voucher v) {
    group.push_back(std::move(v));
    return group.size() >= kHandOver ? hand_over() : OkStatus();
  });
  // A negative since becomes 0, which means no lower bound; the final 0 leaves the upper end open.
  const std::string body =
      VouchersRequest(company, from, to, std::max<int64_t>(since, 0), 0);
  std::optional<Error> read_failed;
  Status sent = client.SendStreamWith(
      ctx, body, {.may_resend = mayResend(body), .check_dead = true},
      [&](std::string_view chunk) {
        bytes_read += static_cast<int64_t>(chunk.size());
        Status fed = stream.Feed(chunk);
        if (fed) return true;
        read_failed = std::move(fed).error();
        return false;
      });
  // Looked at before the transfer's status, which would only say that the transfer was stopped.
  if (read_failed) return *read_failed;
  if (!sent) return std::move(sent).error();
  if (Status whole = stream.Finish(); !whole) {
    // Finish may still pass on the sink's error. The flag keeps that error unchanged even if its
    // kind happens to be a lost connection.
    if (sink_failed || !Is(whole.error(), net::kConnectionLost)) {
      return whole.error();
    }
    return Wrapf(std::move(whole).error(), "reading Tally response: {}");
  }
  // The last partial group goes out only once the answer is known to be complete. After a cut-off
  // answer, up to 255 vouchers already read are therefore not handed over.
  if (Status taken = hand_over(); !taken) return taken.error();
  return stream.vouchers();
}

Result<std::vector<Voucher>> GetVouchersSince(const Context& ctx,
                                              Client& client,
                                              std::string_view company,
                                              const Time& from, int64_t since,
                                              const Time& to) {
  std::vector<Voucher> all;
  auto read = StreamVouchersSince(ctx, client, company, from, since, to,
                                  [&](std::vector<Voucher> group, int64_t) {
                                    for (Voucher& v : group) {
                                      all.push_back(std::move(v));
                                    }
                                    return OkStatus();
                                  });
  if (!read) return read.error();
  return all;
}

// Halves the distinct days, not the vouchers. Keys on 1, 2 and 9 April give half = 1, so the left
// part is 1 April alone and the right runs from 2 to 9 April. With fewer than two days there is
// nothing to split; the keys may come in any order.
std::optional<DateSplit> splitByDate(std::span<const VoucherKey> keys) {
  std::set<int32_t> distinct;
  for (const VoucherKey& k : keys) distinct.insert(k.day());
  if (distinct.size() < 2) return std::nullopt;
  std::vector<int32_t> days(distinct.begin(), distinct.end());
  const size_t half = days.size() / 2;
  auto at = [](int32_t d) { return VoucherKey{d, 0}.Date(); };
  DateSplit s;
  s.left_first = at(days.front());
  s.left_last = at(days[half - 1]);
  s.right_first = at(days[half]);
  s.right_last = at(days.back());
  // All keys of a day go to the same side, in line with the whole-day bounds of the requests.
  for (const VoucherKey& k : keys) {
    (k.day() <= days[half - 1] ? s.left : s.right).push_back(k);
  }
  return s;
}

std::vector<int64_t> alterIDsOf(std::span<const VoucherKey> keys) {
  std::vector<int64_t> ids;
  ids.reserve(keys.size());
  for (const VoucherKey& k : keys) ids.push_back(k.AlterID());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Needs sorted input. Looks outwards from the middle for the nearest place where neighbours
// differ, as equal AlterIDs cannot be separated by a bound. For 5, 7, 7, 7, 9 the middle position
// 2 lies between two 7s, position 1 lies between 5 and 7, and the result is 5: one ID on the left,
// four on the right. Both sides always get at least one ID.
std::optional<int64_t> splitAlterIDs(std::span<const int64_t> ids) {
  const int64_t n = static_cast<int64_t>(ids.size());
  if (n < 2) return std::nullopt;
  const int64_t m = n / 2;
  auto splits = [&](int64_t p) {
    return p > 0 && p < n && ids[p - 1] != ids[p];
  };
  for (int64_t i = 0; i <= n; ++i) {
    // The positions may run past either end of the list; splits turns those down before it reads
    // an element.
    if (splits(m - i)) return ids[m - i - 1];
    if (splits(m + i)) return ids[m + i - 1];
  }
  return std::nullopt;
}

// These are the failures that a smaller request may avoid. AfterFailure ends the window on any
// other error.
bool worthSplitting(const Error& err) {
  return connectionLost(err) || Is(err, kDeadlineExceeded) ||
         Is(err, net::kTimeout);
}

void pruneFailDumps(const std::filesystem::path& dir, size_t keep) {
  std::error_code ec;
  std::vector<std::string> names;
  // With the error code given, a folder that cannot be opened yields no entries and nothing is
  // pruned.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory(ec)) continue;
    if (name.starts_with("failed-request-") && name.ends_with(".xml")) {
      names.push_back(name);
    }
  }
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  // The sorted names put the oldest first: with 12 dumps and 9 to keep, indexes 0 to 2 are
  // removed.
  for (size_t i = 0; i + keep < names.size(); ++i) {
    std::filesystem::remove(dir / names[i], ec);
  }
}

// Saves the text of a failed request for later comparison. Trouble in doing so is only logged, so
// it does not change how the fetch goes on.
void dumpFailedRequest(const std::filesystem::path& dir,
                       std::string_view company, const Time& from,
                       const Time& to, int64_t lo, int64_t hi,
                       std::string_view body, const Error& cause) {
  if (dir.empty()) return;
  if (Status made = MkdirAllPrivate(dir); !made) {
    Logf("tally: could not create {} for the failed-request dump: {}",
         dir.string(), made.error());
    return;
  }
  pruneFailDumps(dir, kDumpsKept);
  const std::filesystem::path path =
      dir / fmt::format("failed-request-{}.xml", TimestampForDump());
  if (Status written = WriteFileAtomic(path, body); !written) {
    Logf("tally: could not write the failed-request dump: {}", written.error());
    return;
  }
  const std::string hex = crypto::Sha256Hex(body).substr(0, 16);
  const auto non_ascii = std::count_if(body.begin(), body.end(), [](char c) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and would not be
    // counted without the cast.
    return static_cast<unsigned char>(c) >= 0x80;
  });
  Logf(
      "tally: wrote the failing request to {} ({} bytes, sha256 {}, {} "
      "non-ASCII byte(s)); POST that file to Tally from any other client to "
      "compare",
      path.string(), body.size(), hex, non_ascii);
  Logf("tally:   it was {}..{} {} for {}; cause: {}", FormatDate(from),
       FormatDate(to), describeAlterIDRange(lo, hi), Quote(company), cause);
}

}  // namespace korvane::tally
