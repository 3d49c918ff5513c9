/*
 * Sets up one self-contained test bench: a Tally simulator, a development cloud and the connector
 * run as child processes, with settings, logs, database and clock file under one folder. The
 * constructor starts them in dependency order, since ports and addresses read from the first two
 * programs' logs go into the connector's settings. Scenarios then post events to the simulator,
 * steer the connector through its console and poll its status until work ends. Tick() must come
 * before the calls that name a company. Compare() sets the simulator's summary against the cloud's
 * for the same dates.
 */
#include "stand.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace korvane::soak {
namespace {

namespace fs = std::filesystem;
using bench::Failure;
using bench::Process;
using bench::ReadAll;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kEmail[] = "soak@example.in";

// host and port of "http://127.0.0.1:PORT/..."
std::pair<std::string, int> HostPort(std::string_view url) {
  // Only plain http with a written port matches; there is no fallback to port 80.
  static const std::regex re(R"(^http://([^/:]+):(\d+))");
  std::cmatch m;
  if (!std::regex_search(url.begin(), url.end(), m, re)) {
    throw Failure{fmt::format("not an http address: {}", url)};
  }
  return {m[1].str(), std::stoi(m[2].str())};
}

std::string PathOf(std::string_view url) {
  size_t scheme = url.find("://");
  size_t slash =
      url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
}

// Returns the first capture group, so a pattern needs one. It may match anywhere in the line.
std::string Match(const std::string& line, const char* pattern) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(pattern))) {
    throw Failure{fmt::format("no {} in \"{}\"", pattern, line)};
  }
  return m[1].str();
}

// Sends one request and returns the parsed answer, or throws Failure when no answer comes or its
// status is not 2xx. Any method other than GET and DELETE goes out as POST, and a GET drops the
// body.
Json Send(std::string_view base, std::string_view method, std::string_view path,
          const std::string& body,
          const std::map<std::string, std::string>& extra = {}) {
  const httplib::Headers headers(extra.begin(), extra.end());
  auto [host, port] = HostPort(base);
  httplib::Client client(host, port);
  client.set_read_timeout(120, 0);
  // The path loses its leading slash when joined to a longer base, so path must start with one and
  // base must end with one: "/api/v1/" and "/x" make "/api/v1/x".
  const std::string full = PathOf(base) == "/"
                               ? std::string(path)
                               : PathOf(base) + std::string(path.substr(1));
  httplib::Result res =
      method == "GET" ? client.Get(full, headers)
      : method == "DELETE"
          ? client.Delete(full, headers, body, "application/json")
          : client.Post(full, headers, body, "application/json");
  if (!res) {
    throw Failure{fmt::format("{} {}{}: {}", method, base, path,
                              httplib::to_string(res.error()))};
  }
  if (res->status / 100 != 2) {
    throw Failure{fmt::format("{} {}{}: {} {}", method, base, path, res->status,
                              res->body)};
  }
  // Parses without exceptions; an answer that is not JSON comes back as a JSON string holding the
  // raw text.
  Json j = Json::parse(res->body, nullptr, false);
  return j.is_discarded() ? Json(res->body) : j;
}

Date FinancialYearStart(Date d) {
  using namespace std::chrono;
  year y = d.year();
  // January to March belong to the year begun the April before: 20 March 2026 gives 1 April 2025,
  // while 1 April 2026 gives itself.
  if (d.month() < April) y -= years(1);
  return Date(y, April, day{1});
}

}  // namespace

// today_ reads o_ because options has already been moved from, so o_ must be declared before
// today_.
Stand::Stand(const Programs& programs, StandOptions options)
    : programs_(programs), o_(std::move(options)), today_(o_.today) {
  // Set once and left alone by SetClock(), so a comparison after a new financial year begins still
  // covers the old one.
  window_from_ = FinancialYearStart(today_);
  fs::create_directories(o_.dir / "connector");
  fs::create_directories(o_.dir / "xdg");
  // The XDG rules require a runtime directory that only its owner can enter.
  fs::permissions(o_.dir / "xdg", fs::perms::owner_all);
  // The clock file must exist before the connector starts, as the connector takes its time from
  // it.
  SetClock(today_);
  StartSim();
  StartCloud();
  WriteSettings();
  StartConnector();
  SignIn();
}

Stand::~Stand() {
  // The connector first: it may be talking to the other two.
  connector_.reset();
  cloud_.reset();
  sim_.reset();
}

// Moves the connector's clock and today_ together; Compare() uses today_ as its last day.
void Stand::SetClock(Date day, int hour) {
  today_ = day;
  // Written aside and renamed over, so that the connector, which reads the
  // file at every look at the clock, never sees half of it.
  const fs::path file = o_.dir / "faketime";
  // The temporary stream closes at the end of this statement, so the text is complete before the
  // rename. The "@" makes libfaketime start at that moment and let time run on.
  std::ofstream(fs::path(file).concat(".tmp"))
      << fmt::format("@{} {:02}:00:00\n", FormatISODate(day), hour);
  fs::rename(fs::path(file).concat(".tmp"), file);
}

void Stand::StartSim() {
  // Counts both ends: 1 April 2025 to 20 March 2026 is 353 days apart, hence 354 days of vouchers.
  const int days = static_cast<int>(
      (std::chrono::sys_days(today_) - std::chrono::sys_days(o_.books_from))
          .count() +
      1);
  sim_ = std::make_unique<Process>(
      std::vector<std::string>{
          programs_.tally_sim, "--port", "0", "--control-port", "0",
          "--companies", "1", "--ledgers", "20", "--stock-items", "10",
          "--vouchers-per-day", std::to_string(o_.vouchers_per_day), "--days",
          std::to_string(days), "--first-day", FormatISODate(o_.books_from),
          "--seed", std::to_string(o_.seed), "--answer-detail", "lean",
          // A voucher Tally cannot export breaks its answer off, as a
          // request too heavy for it may.
          "--heavy-mode", "cut-off", "--quiet"},
      o_.dir / "tally-sim.log");
  // Port 0 lets the system pick free ports, so stands can run side by side; the log lines tell
  // which ones were chosen.
  sim_port_ = std::stoi(Match(sim_->WaitForLine("tally-sim: serving", 60s),
                              R"(127\.0\.0\.1:(\d+))"));
  control_port_ = std::stoi(
      Match(sim_->WaitForLine("control API on", 10s), R"(127\.0\.0\.1:(\d+))"));
}

void Stand::StartCloud() {
  cloud_ = std::make_unique<Process>(
      std::vector<std::string>{programs_.dev_cloud, "--port", "0", "--db",
                               (o_.dir / "dev-cloud.db").string(), "--quiet"},
      o_.dir / "dev-cloud.log");
  // Keeps the address with its trailing slash, in the form the connector's settings take.
  cloud_url_ = Match(cloud_->WaitForLine("korvane-dev-cloud: serving", 30s),
                     R"((http://127\.0\.0\.1:\d+/api/v1/))");
}

// Needs the simulator's port and the cloud's address, so both must be up. A configPort of 0 leaves
// the console's port open until StartConnector() reads it from the log.
void Stand::WriteSettings() {
  // The default period: the financial year to today, as most users keep.
  std::ofstream(o_.dir / "connector" / "settings.json") << Json{
      {"tallyHost", "127.0.0.1"},
      {"tallyPort", sim_port_},
      {"apiBaseUrl", cloud_url_},
      {"configPort", 0},
      {"tallyThrottleMs", 0}}.dump(2);
}

void Stand::StartConnector() {
  // Each start gets its own log, so the wait below cannot pick up the address printed by an
  // earlier start.
  const fs::path log =
      o_.dir / fmt::format("connector-{}.log", ++connector_starts_);
  const fs::path settings = o_.dir / "connector" / "settings.json";
  // The new process is launched before the old Process object is released, so call KillConnector()
  // before starting again. Only this process gets the false clock. Its monotonic clock stays real,
  // and NO_CACHE makes a changed clock file count at once.
  connector_ = std::make_unique<Process>(
      std::vector<std::string>{
          "/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
          "LD_PRELOAD=" + programs_.libfaketime,
          "FAKETIME_TIMESTAMP_FILE=" + (o_.dir / "faketime").string(),
          "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_NO_CACHE=1",
          "XDG_RUNTIME_DIR=" + (o_.dir / "xdg").string(),
          "XDG_CONFIG_HOME=" + (o_.dir / "xdg").string(),
          "XDG_DATA_HOME=" + (o_.dir / "xdg").string(), programs_.korvane,
          "-config", settings.string()},
      log);
  // The console's port may differ after a restart, so the address is read anew each time.
  console_url_ = Match(connector_->WaitForLine("Config page: ", 30s),
                       R"(Config page: (http://\S+))");
  if (console_url_.back() != '/') console_url_ += '/';
}

// Leaves the connector's folder as it is, so the next start works from whatever the killed process
// had written. Console calls fail until then.
void Stand::KillConnector() { connector_->Kill(); }

// Runs a helper to its end and returns its standard output. With a status pointer the caller
// judges the exit code; without one, anything but 0 throws.
std::string Stand::RunTool(std::vector<std::string> argv,
                           std::string_view label, int* status) {
  // The counter goes up once per tool and is shared by both files, so names sort in running order:
  // 01-signin-link.out, 02-hand-off.out.
  const fs::path out =
      o_.dir / fmt::format("{:02}-{}.out", ++tools_run_, label);
  Process p(std::move(argv), out,
            o_.dir / fmt::format("{:02}-{}.err", tools_run_, label));
  bench::Usage u = p.Wait();
  // A tool ended by a signal counts as -1, which no normal exit can give.
  const int code = WIFEXITED(u.status) ? WEXITSTATUS(u.status) : -1;
  if (status != nullptr) {
    *status = code;
  } else if (code != 0) {
    throw Failure{
        fmt::format("{} failed ({}): {}", label, code, ReadAll(p.log()))};
  }
  return ReadAll(out);
}

void Stand::SignIn() {
  // The sign-in starts on the console, as the page's Sign in does: the
  // connector takes only a link it asked for.
  std::string link = RunTool(
      {programs_.sync_setup, "signin-link", "--cloud", cloud_url_, "--email",
       kEmail, "--console", console_url_, "--config", SettingsPath()},
      "signin-link");
  // The link becomes a program argument below, where a line end would be part of it.
  while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) {
    link.pop_back();
  }
  // Runs the connector program a second time, with the settings and XDG folders of the running
  // one, to deliver the link. RunTool() waits for it to exit, and a failure stops the sign-in.
  RunTool({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
           "XDG_RUNTIME_DIR=" + (o_.dir / "xdg").string(),
           "XDG_CONFIG_HOME=" + (o_.dir / "xdg").string(),
           "XDG_DATA_HOME=" + (o_.dir / "xdg").string(), programs_.korvane,
           "-config", (o_.dir / "connector" / "settings.json").string(), link},
          "hand-off");
}

void Stand::Tick() {
  const std::string out = RunTool({programs_.sync_setup, "tick", "--console",
                                   console_url_, "--config", SettingsPath()},
                                  "tick");
  // Takes the rest of the line, so a company name with spaces stays whole. The waits and Compare()
  // depend on this value.
  company_ = Match(out, R"(company: ([^\n]+))");
}

void Stand::WaitForFirstSync() {
  RunTool({programs_.sync_setup, "wait-sync", "--console", console_url_,
           "--config", SettingsPath(), "--company", company_, "--timeout",
           std::to_string(o_.sync_limit.count())},
          "wait-sync");
}

Json Stand::Event(Json event) {
  Json j = Send(fmt::format("http://127.0.0.1:{}/", control_port_), "POST",
                "/events", event.dump());
  // One event is sent, so the first entry is its result; an empty list makes at(0) throw.
  return j["applied"].at(0);
}

Json Stand::SimGet(std::string_view path) {
  return Send(fmt::format("http://127.0.0.1:{}/", control_port_), "GET", path,
              "");
}

void Stand::CloudAdmin(std::string_view method, std::string_view path,
                       const Json& body) {
  // Keeps only host and port, because the admin paths sit at the root and not under /api/v1/.
  auto [host, port] = HostPort(cloud_url_);
  Send(fmt::format("http://{}:{}/", host, port), method, path, body.dump());
}

std::string Stand::SettingsPath() const {
  return (o_.dir / "connector" / "settings.json").string();
}

// The console key lies beside the settings; it is read for every request,
// since a sign-out replaces it.
std::map<std::string, std::string> Stand::ConsoleKeyHeader() const {
  std::string key = ReadAll(o_.dir / "connector" / "console.key");
  // An editor or tool may end the file with a newline, which a header value cannot hold.
  while (!key.empty() &&
         std::isspace(static_cast<unsigned char>(key.back())) != 0) {
    key.pop_back();
  }
  return {{"X-Korvane-Key", key}};
}

Json Stand::ConsolePost(std::string_view path) {
  return Send(console_url_, "POST", path, "{}", ConsoleKeyHeader());
}

Json Stand::Status() {
  return Send(console_url_, "GET", "/api/status", "", ConsoleKeyHeader());
}

namespace {

// Either sign counts as busy; a field absent from the status counts as idle.
bool Busy(const Json& status) {
  return status.value("syncing", false) ||
         !status.value("currentCompany", std::string()).empty();
}

}  // namespace

// Empty until a run has been recorded, so the first finish also differs from it in Cycle().
std::string Stand::LastFinishedAt() {
  const Json s = Status();
  if (!s.contains("lastRun") || !s["lastRun"].is_object()) return "";
  return s["lastRun"].value("finishedAt", std::string());
}

// Only watches: it returns at once when no work has begun, so it cannot show that a requested run
// took place.
void Stand::WaitIdle() {
  const auto deadline = Clock::now() + o_.sync_limit;
  while (Busy(Status())) {
    if (Clock::now() > deadline) throw Failure{"the connector stays busy"};
    std::this_thread::sleep_for(100ms);
  }
}

// Returns once a cycle has ended that was not running at the call, so events made before it were
// there for that cycle to find. It notes the last finish time while idle, then asks for a run
// until an idle status shows a different one.
void Stand::Cycle() {
  WaitIdle();
  const std::string before = LastFinishedAt();
  const auto deadline = Clock::now() + o_.sync_limit;
  // An hour back, so the first pass asks at once instead of waiting out the 2 seconds between
  // requests.
  auto asked = Clock::now() - 1h;
  for (;;) {
    const Json s = Status();
    std::string finished;
    if (s.contains("lastRun") && s["lastRun"].is_object()) {
      finished = s["lastRun"].value("finishedAt", std::string());
    }
    if (!Busy(s) && finished != before) return;
    // A request while a cycle runs is dropped; ask again once it ends.
    if (!Busy(s) && Clock::now() - asked > 2s) {
      ConsolePost("/api/sync/run");
      asked = Clock::now();
    }
    if (Clock::now() > deadline) throw Failure{"no cycle ended in time"};
    std::this_thread::sleep_for(100ms);
  }
}

// Waits until the ticked company's phase contains the given text and its done count reaches the
// minimum. A phase that comes and goes between two looks is missed, hence the short 20 ms pause.
void Stand::WaitForPhase(std::string_view phase, int64_t done) {
  const auto deadline = Clock::now() + o_.sync_limit;
  for (;;) {
    const Json s = Status();
    if (s.contains("progress") && s["progress"].contains(company_)) {
      const Json& p = s["progress"][company_];
      if (p.value("phase", std::string()).find(phase) != std::string::npos &&
          p.value("done", int64_t{0}) >= done) {
        return;
      }
    }
    if (Clock::now() > deadline) {
      throw Failure{fmt::format("no phase \"{}\" seen", phase)};
    }
    std::this_thread::sleep_for(20ms);
  }
}

Comparison Stand::Compare(std::string_view label) {
  const std::string from = FormatISODate(window_from_);
  const std::string to = FormatISODate(today_);
  const fs::path tally = o_.dir / fmt::format("{}-tally.json", label);
  const fs::path cloud = o_.dir / fmt::format("{}-cloud.json", label);
  // Each stream closes at the end of its statement, so both files are complete when the compare
  // tool reads them. Using a label again overwrites them.
  std::ofstream(tally) << SimGet("/summary?from=" + from + "&to=" + to).dump(2);
  std::ofstream(cloud) << RunTool(
      {programs_.dev_cloud, "summary", "--db",
       (o_.dir / "dev-cloud.db").string(), "--from", from, "--to", to},
      "cloud-summary");
  int status = 0;
  Comparison c;
  const std::string out = RunTool({programs_.sync_setup, "compare", "--company",
                                   company_, tally.string(), cloud.string()},
                                  "compare", &status);
  // Exit 0 means equal books and 1 means differences, both valid verdicts; anything else is a
  // failure of the tool.
  if (status != 0 && status != 1) {
    throw Failure{fmt::format("compare failed ({}): {}", status, out)};
  }
  c.agree = status == 0;
  // tools_run_ still holds the number of the compare run, so build this path before running
  // another tool.
  c.report_path =
      (o_.dir / fmt::format("{:02}-compare.out", tools_run_)).string();
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Every other line counts as one difference, so the tool's output format decides the number
    // reported.
    if (!line.starts_with("books agree:")) c.differences.push_back(line);
  }
  return c;
}

// Takes the simulator's request count before and after one cycle: 1200, then 1204, gives 4.
// Waiting for idle first keeps a running cycle's requests out, but changes not yet synced would
// add to the figure.
int64_t Stand::IdleCycleRequests() {
  WaitIdle();
  const int64_t before = SimGet("/stats")["requests"].get<int64_t>();
  Cycle();
  return SimGet("/stats")["requests"].get<int64_t>() - before;
}

}  // namespace korvane::soak
