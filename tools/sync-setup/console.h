// Drives a running connector through its console's JSON API, as the page
// does when a user ticks a company and watches its first sync: no settings
// are written behind the connector's back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "net/http_client.h"

namespace korvane::syncsetup {

// A running connector's console: its address ("http://127.0.0.1:PORT/")
// and the console key its every API request carries.
struct Console {
  std::string url;
  std::string key;
};

// The console at `url` of the connector whose settings file is
// `settings_path` (empty: the default path), whose key lies beside it.
// Errors: those of config::ReadConsoleKey.
Result<Console> ConsoleAt(std::string_view url,
                          const std::filesystem::path& settings_path);

// Starts a sign-in on the console as the page's Sign in button does, so
// that the ticket handed over next is taken as the one asked for (a ticket
// that arrives unasked waits for the user's answer on the page). Errors:
// "start the sign-in on the console: %w".
Status StartSignIn(const Context& ctx, net::HttpClient& http,
                   const Console& console);

struct TickReport {
  std::string email;     // the account the console is signed in as
  std::string company;   // as Tally lists it
  std::string cloud_id;  // the cloud company it was provisioned as
};

// Asks the console which
// account is signed in and which companies Tally lists, provisions
// `company` (empty: the first listed) with Tally's GSTIN and state, and
// requests its sync. Right after a sign-in the connector runs a cycle of
// its own (over no company yet); the provisioning waits up to `settle` for
// that cycle's outcome, so that the company's first sync is the one
// requested here rather than split over two cycles. Errors name the step: "ask
// the console's session: %w", "the console is not signed in", "list Tally's
// companies: %w", "Tally lists no open company", "Tally lists no company %q",
// "provision %q: %w", "request the sync of %q: %w"; a console answering other
// than 200 gives "console answered <status>[: <its error>]" as the cause.
Result<TickReport> TickCompany(
    const Context& ctx, net::HttpClient& http, const Console& console,
    std::string_view company,
    std::chrono::milliseconds settle = std::chrono::seconds(10));

// One company's part of the console's "/api/status", as far as waiting
// for its sync needs it.
struct SyncView {
  bool busy = false;  // a cycle runs, for any company
  // Its live progress; empty phase when none is shown. Records read in the
  // phase and bytes read from Tally are 0 when unknown.
  std::string phase;
  int64_t done = 0, total = 0;
  int64_t records = 0, bytes = 0;
  std::string last_run_error;  // the scheduler's, empty when none
  // Whether the last run finished with a report on the company, and that
  // report.
  bool finished = false;
  bool synced = false;  // finished, without errors, and not skipped
  int64_t vouchers = 0, outstanding = 0;
  std::vector<std::string> errors, warnings;
};

// Reads a "/api/status" answer for `company`. A company that was skipped
// (its report has no errors but no sync time either) counts as not
// synced, its warnings standing as the reason. Errors: "status: not a JSON
// object".
Result<SyncView> ReadSyncView(std::string_view status_json,
                              std::string_view company);

struct WaitOptions {
  std::chrono::milliseconds poll{500};
  // The least time between two requests for the company's sync: the
  // scheduler needs a moment to start a cycle it was asked for.
  std::chrono::milliseconds retrigger{2000};
  // When set, the company's progress goes here at every poll that shows
  // some, as LiveProgressLine gives it with the bytes read since the poll
  // before, for a status line redrawn in place; `say` then gets only the
  // scheduler's errors.
  std::function<void(std::string)> live;
};

// Polls the console's status until a finished run reports on `company`,
// calling `say` with a line whenever its progress (or the scheduler's
// error) changes, and requesting its sync whenever no cycle runs and no
// run reports on it yet. Gives the view of that run (synced or not).
// Errors: the context's (kDeadlineExceeded when its time runs out), "ask
// the console's status: %w", "request the sync of %q: %w".
Result<SyncView> WaitForSync(const Context& ctx, net::HttpClient& http,
                             const Console& console, std::string_view company,
                             const std::function<void(std::string)>& say,
                             const WaitOptions& options = {});

// "progress: "<company>" <phase> <done>/<total>" (without the count when
// the total is unknown), for a view with a phase.
std::string ProgressLine(std::string_view company, const SyncView& view);

// ProgressLine with the records read in the phase and the rate of `bytes`
// read from Tally over `period`: `progress: "Acme" vouchers 2/8, 12,345
// records, 3.1 MB/s`. Records of 0 (unknown) are left out, and so is the
// rate for a period that is not above 0.
std::string LiveProgressLine(std::string_view company, const SyncView& view,
                             int64_t bytes,
                             std::chrono::steady_clock::duration period);

// The one-line outcome of a finished run, e.g. `synced "Acme": 7300
// vouchers uploaded, 40 outstanding, 0 warnings`, or `sync of "Acme"
// failed: <errors joined by "; ">`; then each warning on its own line
// indented by two spaces. Ends in a line break.
std::string OutcomeText(std::string_view company, const SyncView& view);

}  // namespace korvane::syncsetup
