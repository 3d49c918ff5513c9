// korvane-dev-cloud: the local stand-in for the Korvane cloud service.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "server.h"

namespace {

using korvane::devcloud::FaultRule;
using korvane::devcloud::ServerOptions;

constexpr std::string_view kUsage = R"(usage: korvane-dev-cloud [options]

A local stand-in for the Korvane cloud service, for development and tests.
It listens on 127.0.0.1 only and keeps everything in one SQLite file.

Options:
  --port N                 TCP port on 127.0.0.1 (default 8787; 0 picks a
                           free port, which is printed)
  --db PATH                SQLite database file, created when missing
                           (default dev-cloud.db); data survives restarts
  --base-path PATH         path under which the API is served (default
                           /api/v1/); give the connector
                           http://127.0.0.1:PORT + this path
  --ticket-ttl SECONDS     how long a sign-in ticket stays valid (default 120)
  --session-ttl SECONDS    how long a session stays valid (default 2592000)
  --max-batch-items N      larger upload batches are refused with 413
                           (default 5000)
  --bare                   answer account requests (sign-in, companies, sync
                           keys, installations, sign-out) without the
                           {"status","message","data"} envelope
  --fault METHOD:PATH:STATUS[:TIMES]
                           answer requests to PATH (below the base path; a
                           final * matches a prefix; METHOD may be *) with
                           STATUS and an empty body, TIMES times (default:
                           always); repeatable
  --delay METHOD:PATH:MILLISECONDS
                           answer requests to PATH only after a pause;
                           repeatable
  --no-admin               do not serve the fault-injection API under /admin/
  --quiet                  do not log each request to standard error
  --help                   show this text

Pages: the sign-in page is BASE/auth/login?client=desktop; after signing in,
/view/ shows the uploaded books of your companies. "/health" answers the
connector's probe.
)";

bool ParseInt(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// METHOD:PATH:NUMBER[:NUMBER]
bool ParseRule(std::string_view text, bool delay, FaultRule* rule) {
  std::vector<std::string> p = Split(text, ':');
  if (p.size() < 3 || p.size() > (delay ? 3u : 4u)) return false;
  rule->method = p[0] == "*" ? "" : p[0];
  rule->path = p[1];
  int64_t n = 0;
  if (!ParseInt(p[2], &n) || n < 0) return false;
  if (delay) {
    rule->delay = std::chrono::milliseconds(n);
    return korvane::devcloud::CheckFaultRule(*rule).ok();
  }
  if (n == 0 || n > 599) return false;
  rule->status = static_cast<int>(n);
  if (p.size() == 4) {
    int64_t times = 0;
    if (!ParseInt(p[3], &times) || times < 1 || times > INT32_MAX) {
      return false;
    }
    rule->times = static_cast<int>(times);
  }
  return korvane::devcloud::CheckFaultRule(*rule).ok();
}

int Fail(std::string_view message) {
  fmt::print(stderr, "korvane-dev-cloud: {}\n(see --help)\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  options.port = 8787;
  options.db_path = "dev-cloud.db";
  options.log_requests = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string_view v;
    int64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg == "--port") {
      if (!value(&v) || !ParseInt(v, &n) || n < 0 || n > 65535) {
        return Fail("--port needs a number from 0 to 65535");
      }
      options.port = static_cast<int>(n);
    } else if (arg == "--db") {
      if (!value(&v) || v.empty()) return Fail("--db needs a file path");
      options.db_path = std::string(v);
    } else if (arg == "--base-path") {
      if (!value(&v)) return Fail("--base-path needs a path");
      options.base_path = std::string(v);
    } else if (arg == "--ticket-ttl" || arg == "--session-ttl") {
      if (!value(&v) || !ParseInt(v, &n) || n < 1) {
        return Fail(fmt::format("{} needs a number of seconds", arg));
      }
      (arg == "--ticket-ttl" ? options.store.ticket_ttl
                             : options.store.session_ttl) =
          std::chrono::seconds(n);
    } else if (arg == "--max-batch-items") {
      if (!value(&v) || !ParseInt(v, &n) || n < 1) {
        return Fail("--max-batch-items needs a positive number");
      }
      options.store.max_batch_items = n;
    } else if (arg == "--bare") {
      options.bare_answers = true;
    } else if (arg == "--quiet") {
      options.log_requests = false;
    } else if (arg == "--no-admin") {
      options.admin = false;
    } else if (arg == "--fault" || arg == "--delay") {
      FaultRule rule;
      if (!value(&v) || !ParseRule(v, arg == "--delay", &rule)) {
        return Fail(fmt::format("bad {} rule", arg));
      }
      options.faults.push_back(rule);
    } else {
      return Fail(fmt::format("unknown option {}", arg));
    }
  }

  // Signals are taken by sigwait below, never by a handler, so every
  // thread the server starts must have them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = korvane::devcloud::Server::Start(options);
  if (!server) {
    fmt::print(stderr, "korvane-dev-cloud: {}\n", server.error().text());
    return 1;
  }
  fmt::print("korvane-dev-cloud: serving {} (sign in at {}auth/login?"
             "client=desktop, books at {}/view/), database {}\n",
             (*server)->BaseURL(), (*server)->BaseURL(), (*server)->Origin(),
             options.db_path.string());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  fmt::print("korvane-dev-cloud: stopping\n");
  (*server)->Stop();
  return 0;
}
