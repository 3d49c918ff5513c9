/*
 * Talks to a connector over HTTP, each request carrying the console key, and turns the JSON
 * answers into plain structs and text. TickCompany checks the session, picks a company, provisions
 * it and asks for its sync. WaitForSync then polls the status, reads each answer through
 * ReadSyncView and asks for the sync again while the connector sits idle, until a finished run
 * reports on the company. The text functions work from that view alone. Nothing is kept between
 * calls but the Console the caller holds, and the console must be signed in before TickCompany,
 * which refuses it otherwise.
 */
#include "console.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "common/progress.h"
#include "config/console_key.h"
#include "core/gofmt.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/timeutil.h"

namespace korvane::syncsetup {
namespace {

// A query value, every byte but the unreserved ones escaped.
std::string QueryEscape(std::string_view text) {
  std::string out;
  // Reading bytes as unsigned char keeps isalnum defined for UTF-8 bytes above 0x7F and gives
  // {:02X} a value of two digits: "A & B" becomes "A%20%26%20B", so a company name cannot end the
  // query value early.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Url(const Console& console, std::string_view path) {
  std::string url(console.url);
  // Paths are passed without a leading slash, so exactly one is put between them and an address
  // that may or may not end in one.
  if (url.empty() || url.back() != '/') url.push_back('/');
  return url + std::string(path);
}

// A missing key, a null and a value of another type all give "", so callers have a single case to
// test. Number, Flag and Texts below follow the same rule with 0, false and an empty list.
std::string Text(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

int64_t Number(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  return v != nullptr && v->is_number() ? v->get<int64_t>() : 0;
}

bool Flag(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> Texts(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    // Items that are not strings are dropped rather than failing the whole list.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A time the status writes, zero for none (the zero time itself, or text
// that does not read).
bool IsSet(const std::string& rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  return t && !t->IsZero();
}

// Sends one request to the console and reads its JSON answer, which must
// come with 200.
Result<Json> Call(const Context& ctx, net::HttpClient& http,
                  const Console& console, std::string_view method,
                  std::string_view path, std::string body = "") {
  net::Request req;
  req.method = std::string(method);
  req.url = Url(console, path);
  req.headers = {{std::string(config::kConsoleKeyHeader), console.key}};
  if (!body.empty())
    req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  Result<net::Response> answer = http.Do(ctx, req);
  if (!answer) return std::move(answer).error();
  // Parsed before the status is checked, because a refusal may carry a "message" worth adding to
  // the error; a body that does not parse just leaves the message out.
  Result<Json> doc = ParseJson(answer->body);
  if (answer->status != 200) {
    const std::string message = doc ? Text(*doc, "message") : "";
    return Errorf("console answered {}{}", answer->status_line,
                  message.empty() ? "" : ": " + message);
  }
  if (!doc || !doc->is_object()) {
    return Errorf("console answered with no JSON object");
  }
  return doc;
}

Status RequestSync(const Context& ctx, net::HttpClient& http,
                   const Console& console, std::string_view company) {
  // The company travels in the query and the body stays empty, so Call sends no Content-Type.
  // Success means only that the console took the request; the outcome has to be read from the
  // status.
  Result<Json> triggered = Call(ctx, http, console, "POST",
                                "api/sync/run?company=" + QueryEscape(company));
  if (!triggered) {
    return Wrapf(std::move(triggered).error(), "request the sync of {}: {}",
                 Quote(company));
  }
  return OkStatus();
}

// Waits, at most `limit`, until the status shows a cycle's outcome. Its
// errors are not worth stopping for: the sync request comes next anyway.
void AwaitFirstOutcome(const Context& ctx, net::HttpClient& http,
                       const Console& console,
                       std::chrono::milliseconds limit) {
  const auto deadline = Context::Clock::now() + limit;
  while (Context::Clock::now() < deadline) {
    Result<Json> status = Call(ctx, http, console, "GET", "api/status");
    if (!status) return;
    const Json* run = FindKey(*status, "lastRun");
    // Either a run or a scheduler error counts as an outcome, so a first cycle that fails does not
    // use up the whole limit.
    if ((run != nullptr && run->is_object()) ||
        !Text(*status, "lastRunError").empty()) {
      return;
    }
    if (!ctx.Sleep(std::chrono::milliseconds(100))) return;
  }
}

}  // namespace

Result<Console> ConsoleAt(std::string_view url,
                          const std::filesystem::path& settings_path) {
  Result<std::string> key = config::ReadConsoleKey(settings_path);
  if (!key) return std::move(key).error();
  return Console{std::string(url), *std::move(key)};
}

Status StartSignIn(const Context& ctx, net::HttpClient& http,
                   const Console& console) {
  Result<Json> started = Call(ctx, http, console, "POST", "api/auth/signin");
  if (!started) {
    return Wrapf(std::move(started).error(),
                 "start the sign-in on the console: {}");
  }
  return OkStatus();
}

Result<TickReport> TickCompany(const Context& ctx, net::HttpClient& http,
                               const Console& console, std::string_view company,
                               std::chrono::milliseconds settle) {
  TickReport report;
  Result<Json> session = Call(ctx, http, console, "GET", "api/session");
  if (!session) {
    return Wrapf(std::move(session).error(), "ask the console's session: {}");
  }
  if (!Flag(*session, "loggedIn")) {
    return Error("the console is not signed in");
  }
  report.email = Text(*session, "email");

  Result<Json> listed = Call(ctx, http, console, "GET", "api/tally/companies");
  if (!listed) {
    return Wrapf(std::move(listed).error(), "list Tally's companies: {}");
  }
  const Json* companies = FindKey(*listed, "companies");
  const Json* chosen = nullptr;
  if (companies != nullptr && companies->is_array()) {
    // Takes the first entry when no company is asked for, else the first whose name matches
    // exactly, case and spaces included. `chosen` points into `listed`, which therefore has to
    // outlive its last use below.
    for (const Json& c : *companies) {
      if (!c.is_object()) continue;
      if (company.empty() || Text(c, "name") == company) {
        chosen = &c;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    if (company.empty()) return Error("Tally lists no open company");
    return Errorf("Tally lists no company {}", Quote(company));
  }
  // From here on the name Tally lists is used, not the argument, which may be empty.
  report.company = Text(*chosen, "name");
  // Has to stay ahead of the provisioning: once the company is provisioned, a cycle already under
  // way could pick it up and split its first sync.
  AwaitFirstOutcome(ctx, http, console, settle);

  std::string body;
  JsonWriter w(&body);
  w.BeginObject();
  w.Field("tallyCompanyName", report.company);
  w.Field("gstin", Text(*chosen, "gstin"));
  w.Field("state", Text(*chosen, "state"));
  w.EndObject();
  Result<Json> provisioned =
      Call(ctx, http, console, "POST", "api/provision/company", body);
  if (!provisioned) {
    return Wrapf(std::move(provisioned).error(), "provision {}: {}",
                 Quote(report.company));
  }
  report.cloud_id = Text(*provisioned, "companyId");

  // Comes last, since the sync is asked for the company that the provisioning has just set up.
  if (Status s = RequestSync(ctx, http, console, report.company); !s) {
    return std::move(s).error();
  }
  return report;
}

Result<SyncView> ReadSyncView(std::string_view status_json,
                              std::string_view company) {
  Result<Json> doc = ParseJson(status_json);
  if (!doc || !doc->is_object()) return Error("status: not a JSON object");
  SyncView view;
  // Either sign is enough: a status with "syncing" false but "currentCompany" set to "all
  // companies" still counts as busy, which keeps WaitForSync from asking for another sync.
  view.busy = Flag(*doc, "syncing") || !Text(*doc, "currentCompany").empty();
  view.last_run_error = Text(*doc, "lastRunError");
  if (const Json* progress = FindKey(*doc, "progress");
      progress != nullptr && progress->is_object()) {
    // Progress is keyed by company name, so other companies' progress is ignored and the phase
    // stays empty when this one has none.
    auto it = progress->find(std::string(company));
    if (it != progress->end() && it->is_object()) {
      view.phase = Text(*it, "phase");
      view.done = Number(*it, "done");
      view.total = Number(*it, "total");
      view.records = Number(*it, "records");
      view.bytes = Number(*it, "bytes");
    }
  }
  const Json* run = FindKey(*doc, "lastRun");
  // A run without a finish time is still going or was cut short, so its reports are left unread
  // and the view stays unfinished, even if one already names the company.
  if (run == nullptr || !run->is_object() || !IsSet(Text(*run, "finishedAt"))) {
    return view;
  }
  const Json* reports = FindKey(*run, "companies");
  if (reports == nullptr || !reports->is_array()) return view;
  for (const Json& r : *reports) {
    // The loop does not stop at a match, so of two reports on one company the later replaces the
    // earlier.
    if (!r.is_object() || Text(r, "companyName") != company) continue;
    view.finished = true;
    view.vouchers = Number(r, "vouchers");
    view.outstanding = Number(r, "outstanding");
    view.errors = Texts(r, "errors");
    view.warnings = Texts(r, "warnings");
    // Both halves are needed: a skipped company has no errors either, and only its zero sync time
    // tells it from a synced one.
    view.synced = view.errors.empty() && IsSet(Text(r, "lastSyncedAt"));
  }
  return view;
}

Result<SyncView> WaitForSync(const Context& ctx, net::HttpClient& http,
                             const Console& console, std::string_view company,
                             const std::function<void(std::string)>& say,
                             const WaitOptions& options) {
  std::string shown_progress, shown_error;
  std::optional<Context::Clock::time_point> requested;
  // Tally's bytes at the last poll that showed them, and its time.
  int64_t polled_bytes = 0;
  std::optional<Context::Clock::time_point> polled;
  for (;;) {
    net::Request req;
    req.url = Url(console, "api/status");
    req.headers = {{std::string(config::kConsoleKeyHeader), console.key}};
    Result<net::Response> answer = http.Do(ctx, req);
    // The context's own error goes back unwrapped, so callers see a timeout as such and not as a
    // console failure.
    if (!answer && ctx.Err()) return *ctx.Err();
    if (!answer) {
      return Wrapf(std::move(answer).error(), "ask the console's status: {}");
    }
    if (answer->status != 200) {
      return Errorf("ask the console's status: console answered {}",
                    answer->status_line);
    }
    Result<SyncView> view = ReadSyncView(answer->body, company);
    if (!view) {
      return Wrapf(std::move(view).error(), "ask the console's status: {}");
    }
    // Checked before anything is requested, so a last run that already reports on the company ends
    // the wait at the first poll.
    if (view->finished) return view;

    if (options.live) {
      const auto now = Context::Clock::now();
      if (!view->phase.empty()) {
        // The rate over the last poll; none across a run that started
        // over (fewer bytes) or when nothing says how many.
        const bool rate =
            polled && view->bytes > 0 && view->bytes >= polled_bytes;
        options.live(LiveProgressLine(
            company, *view, rate ? view->bytes - polled_bytes : 0,
            rate ? now - *polled : Context::Clock::duration::zero()));
      }
      // Updated at each live poll, with or without a phase, so bytes and time always belong to the
      // same poll.
      polled_bytes = view->bytes;
      polled = now;
    } else {
      const std::string progress =
          view->phase.empty() ? "" : ProgressLine(company, *view);
      if (progress != shown_progress && !progress.empty()) say(progress);
      // Stored even when empty, so the same line is said again if progress vanishes and returns.
      // shown_error below works alike.
      shown_progress = progress;
    }
    if (view->last_run_error != shown_error && !view->last_run_error.empty()) {
      say("the connector's last cycle: " + view->last_run_error);
    }
    shown_error = view->last_run_error;

    const auto now = Context::Clock::now();
    // Asks at the first idle poll, then at most once per `retrigger`: with the defaults, idle
    // polls at 0, 500, 1000 and 1500 ms make one request, and the next falls due at 2000 ms.
    // Without the gap, each poll would ask again before the scheduler had started.
    if (!view->busy && (!requested || now - *requested >= options.retrigger)) {
      if (Status s = RequestSync(ctx, http, console, company); !s) {
        if (ctx.Err()) return *ctx.Err();
        return std::move(s).error();
      }
      requested = now;
    }
    // The sleep also ends the loop: it fails once the context is done, and that error is returned
    // as it is.
    if (Status slept = ctx.Sleep(options.poll); !slept) {
      return std::move(slept).error();
    }
  }
}

std::string ProgressLine(std::string_view company, const SyncView& view) {
  std::string line = fmt::format("progress: {} {}", Quote(company), view.phase);
  if (view.total > 0) line += fmt::format(" {}/{}", view.done, view.total);
  return line;
}

std::string LiveProgressLine(std::string_view company, const SyncView& view,
                             int64_t bytes,
                             std::chrono::steady_clock::duration period) {
  std::string line = ProgressLine(company, view);
  if (view.records > 0) {
    line += ", " + tools::GroupThousands(view.records) + " records";
  }
  // Zero bytes over a real period still give "0.0 MB/s", so a stalled read stays visible.
  if (std::string rate = tools::RateText(bytes, period); !rate.empty()) {
    line += ", " + rate;
  }
  return line;
}

std::string OutcomeText(std::string_view company, const SyncView& view) {
  std::string out;
  if (view.synced) {
    out = fmt::format(
        "synced {}: {} vouchers uploaded, {} outstanding, {} warning{}\n",
        Quote(company), view.vouchers, view.outstanding, view.warnings.size(),
        view.warnings.size() == 1 ? "" : "s");
  } else if (!view.errors.empty()) {
    std::string joined;
    for (const std::string& e : view.errors) {
      joined += (joined.empty() ? "" : "; ") + e;
    }
    // Reached only with errors present; a view with neither a sync nor errors, such as a skipped
    // company, falls to the last branch, where the warnings printed below give the reason.
    out = fmt::format("sync of {} failed: {}\n", Quote(company), joined);
  } else {
    out = fmt::format("{} was not synced\n", Quote(company));
  }
  for (const std::string& w : view.warnings) out += "  " + w + "\n";
  return out;
}

}  // namespace korvane::syncsetup
