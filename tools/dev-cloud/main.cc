// korvane-dev-cloud: the local stand-in for the Korvane cloud service.
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_store.h"
#include "common/books_summary.h"
#include "common/command_line.h"
#include "core/log.h"
#include "core/strings.h"
#include "server.h"

namespace {

using korvane::Result;
using korvane::devcloud::FaultRule;
using korvane::devcloud::ServerOptions;

// Empty pieces are kept, so the result has one piece more than there are separators: "a::b" gives
// "a", "", "b", and an empty text gives one empty piece. ParseRule relies on this to count the
// fields as they were typed.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t i = s.find(sep);
    // At the last piece i is npos, and substr(0, npos) takes all that is left. The return has to
    // come before remove_prefix, which needs a separator that was really found.
    parts.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// The whole text must be one number. "12x" stops before the end, an empty text or "+5" has no
// number that from_chars accepts, and a value outside int64_t sets ec; all of these give nullopt.
// A leading minus is accepted, so callers check the range themselves.
std::optional<int64_t> WholeNumber(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// METHOD:PATH:STATUS[:TIMES] (delay: false) or METHOD:PATH:MILLISECONDS.
Result<FaultRule> ParseRule(std::string_view text, bool delay) {
  // "POST:/x:503:2" becomes method POST, path /x, status 503, times 2. The colon is always a
  // separator, so a path cannot contain one: "GET:/a:b:500" has four pieces and fails because "b"
  // is not a whole number.
  const std::vector<std::string> p = Split(text, ':');
  const std::string_view form =
      delay ? "METHOD:PATH:MILLISECONDS" : "METHOD:PATH:STATUS[:TIMES]";
  // The lower bound also protects the reads of p[0] to p[2] below. A fourth piece is accepted only
  // for a fault, since a delay has no TIMES.
  if (p.size() < 3 || p.size() > (delay ? 3u : 4u)) {
    return korvane::Errorf("\"{}\" is not {}", text, form);
  }
  FaultRule rule;
  // An empty method in the rule stands for the * of the command line, that is, for whichever
  // method the request uses.
  rule.method = p[0] == "*" ? "" : p[0];
  rule.path = p[1];
  const std::optional<int64_t> n = WholeNumber(p[2]);
  if (!n) return korvane::Errorf("\"{}\" is not a whole number", p[2]);
  if (delay) {
    rule.delay = std::chrono::milliseconds(*n);
  } else if (*n <= 0 || *n > 599) {
    // Status 0 in a rule means a delay alone, which only --delay gives.
    return korvane::Errorf("status {} is not an HTTP status (200 to 599)", *n);
  } else {
    rule.status = static_cast<int>(*n);
  }
  // Without a fourth piece rule.times keeps its default, which the help describes as always.
  if (p.size() == 4) {
    const std::optional<int64_t> times = WholeNumber(p[3]);
    // The upper bound keeps the cast to int below from changing the value. Zero is refused as
    // well, so a rule that could never apply is not accepted here.
    if (!times || *times < 1 || *times > INT32_MAX) {
      return korvane::Errorf("times \"{}\" is not a positive number", p[3]);
    }
    rule.times = static_cast<int>(*times);
  }
  // The checks above deal with the text of the single fields. CheckFaultRule judges the finished
  // rule, and its error is passed on unchanged for main to print after the option name.
  if (korvane::Status ok = korvane::devcloud::CheckFaultRule(rule); !ok) {
    return ok.error();
  }
  return rule;
}

// Options are bound by reference, so o, faults and delays must outlive the parsing of app; nothing
// is written to them before that. The defaults quoted in the help are plain text: 8787 and
// dev-cloud.db are set in main, so a change there has to be repeated here.
void DefineOptions(CLI::App& app, ServerOptions& o,
                   std::vector<std::string>& faults,
                   std::vector<std::string>& delays) {
  korvane::tools::SetUpApp(
      app,
      "A local stand-in for the Korvane cloud service, for development and "
      "tests.\nIt listens on 127.0.0.1 only and keeps everything in one "
      "SQLite file.");
  app.add_option("--port", o.port,
                 "TCP port on 127.0.0.1 (default 8787; 0 picks a\n"
                 "free port, which is printed)")
      ->type_name("N")
      ->check(korvane::tools::InRange(0, 65535));
  app.add_option("--db", o.db_path,
                 "SQLite database file, created when missing\n"
                 "(default dev-cloud.db); data survives restarts")
      ->type_name("PATH")
      ->check(CLI::Validator(
          [](std::string& v) {
            // A validator answers with the error message, and an empty string means the value is
            // accepted.
            return v.empty() ? std::string("the path is empty") : "";
          },
          ""));
  app.add_option("--base-path", o.base_path,
                 "path under which the API is served (default\n"
                 "/api/v1/); give the connector\n"
                 "http://127.0.0.1:PORT + this path")
      ->type_name("PATH");
  // The value is read as a plain count and converted in the callback, because the field is a
  // duration. The session option below does the same; its 2592000 seconds are 30 days of 86400.
  app.add_option_function<int64_t>(
         "--ticket-ttl",
         [&o](int64_t n) { o.store.ticket_ttl = std::chrono::seconds(n); },
         "how long a sign-in ticket stays valid (default\n120)")
      ->type_name("SECONDS")
      ->check(korvane::tools::AtLeast<int64_t>(1));
  app.add_option_function<int64_t>(
         "--session-ttl",
         [&o](int64_t n) { o.store.session_ttl = std::chrono::seconds(n); },
         "how long a session stays valid (default 2592000)")
      ->type_name("SECONDS")
      ->check(korvane::tools::AtLeast<int64_t>(1));
  app.add_option("--max-batch-items", o.store.max_batch_items,
                 "larger upload batches are refused with 413\n"
                 "(default 5000)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast<int64_t>(1));
  app.add_flag("--bare", o.bare_answers,
               "answer account requests (sign-in, companies,\n"
               "sync keys, installations, sign-out) without the\n"
               "{\"status\",\"message\",\"data\"} envelope");
  // The rules are only collected as text here; main hands them to ParseRule after parsing. Turning
  // extra arguments off makes each --fault take one value, where a vector option would otherwise
  // go on to take the plain words after it too.
  app.add_option("--fault", faults,
                 "answer requests to PATH (below the base path; a\n"
                 "final * matches a prefix; METHOD may be *) with\n"
                 "STATUS (200 to 599) and an empty body, TIMES\n"
                 "times (default: always); repeatable")
      ->type_name("METHOD:PATH:STATUS[:TIMES]")
      ->allow_extra_args(false);
  app.add_option("--delay", delays,
                 "answer requests to PATH only after a pause (up to\n"
                 "a day); repeatable")
      ->type_name("METHOD:PATH:MILLISECONDS")
      ->allow_extra_args(false);
  app.add_option("--refuse", o.refused_guids,
                 "do not store the masters and vouchers of this\n"
                 "tallyGuid: their batches answer failed > 0\n"
                 "naming them; repeatable")
      ->type_name("GUID")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& v) {
            return korvane::TrimASCIISpace(v).empty()
                       ? std::string("the GUID is empty")
                       : "";
          },
          ""));
  // The switch is negative while the field is positive, so a callback stores false. The same holds
  // for --quiet.
  app.add_flag_callback(
      "--no-admin", [&o] { o.admin = false; },
      "do not serve the fault-injection API under\n/admin/");
  app.add_flag_callback(
      "--quiet", [&o] { o.log_requests = false; },
      "do not log each request to standard error");
  app.footer(
      "Pages: the sign-in page is BASE/auth/login?client=desktop; after "
      "signing in,\n/view/ shows the uploaded books of your companies. "
      "\"/health\" answers the\nconnector's probe.\n\n"
      "Run korvane-dev-cloud summary --help for the summary of the uploaded "
      "books.");
}

// What "summary" asks for.
struct SummaryOptions {
  // This belongs to the subcommand's own --db, which is required and has no default; the server's
  // --db fills a different field.
  std::filesystem::path db;
  // Both days belong to the span, so equal dates ask for a single day.
  korvane::Date from, to;
  std::string email;
  korvane::tools::SummaryOptions books;
};

// Returns the subcommand so that main can ask whether it was used. Its required options are
// enforced only in that case, so starting the server needs none of them.
CLI::App* DefineSummary(CLI::App& app, SummaryOptions& s) {
  CLI::App* cmd = app.add_subcommand(
      "summary", "Prints a summary of the uploaded books as JSON and exits");
  cmd->footer(
      "Per company, under the Tally company name it was provisioned for: the\n"
      "vouchers dated --from to --to counted and added up by type, their\n"
      "digest in all and per day, the masters by GUID with name and parent,\n"
      "open bills, whether a financial snapshot covers the span and, for a\n"
      "span of few enough vouchers, the vouchers one by one, as\n"
      "\"korvane-tally-sim --summary\" gives them of its books. The\n"
      "database may belong to a running stand-in.\n\n"
      "Exit status: 0 done, 1 failed (the reason is on standard error), 2\n"
      "wrong usage.");
  cmd->add_option("--db", s.db, "the stand-in's database file")
      ->type_name("PATH")
      ->required();
  korvane::tools::AddDate(*cmd, "--from", s.from,
                          "first voucher date of the summary")
      ->required();
  korvane::tools::AddDate(*cmd, "--to", s.to,
                          "last voucher date of the summary")
      ->required();
  cmd->add_option("--email", s.email,
                  "only the companies of this user's account")
      ->type_name("EMAIL");
  cmd->add_option("--list-vouchers", s.books.list_vouchers_up_to,
                  "list a company's vouchers one by one when the\n"
                  "span holds at most N of them (default 10000;\n"
                  "0: never)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast<int64_t>(0));
  return cmd;
}

int PrintSummary(const SummaryOptions& s) {
  // This compares two options, which a check attached to one of them could not do, so it waits
  // until both are parsed.
  if (s.to < s.from) {
    fmt::print(stderr,
               "korvane-dev-cloud: --to is before --from\nRun "
               "korvane-dev-cloud summary --help for the options.\n");
    return korvane::tools::kUsageStatus;
  }
  // Opening would create a missing file.
  std::error_code ec;
  // The overload with an error code returns false instead of throwing, so a missing file, a
  // directory and a path that cannot be examined all end in the same message.
  if (!std::filesystem::is_regular_file(s.db, ec)) {
    fmt::print(stderr, "korvane-dev-cloud: summary: no database at {}\n",
               s.db.string());
    return 1;
  }
  Result<std::unique_ptr<korvane::devcloud::CloudStore>> store =
      korvane::devcloud::CloudStore::Open(s.db, {});
  // An error from opening is carried over into the summary's result, so the one test below reports
  // both kinds of failure.
  Result<korvane::tools::BooksSummary> summary =
      store ? (*store)->SummarizeBooks(s.from, s.to, s.email, s.books)
            : Result<korvane::tools::BooksSummary>(store.error());
  if (!summary) {
    fmt::print(stderr, "korvane-dev-cloud: summary: {}\n",
               summary.error().text());
    return 1;
  }
  std::cout << korvane::tools::WriteBooksSummary(*summary);
  // Flushing before the status is chosen lets a failed write, such as to a full disk, end in 1
  // rather than in a success with truncated JSON.
  return std::cout.flush() ? 0 : 1;
}

}  // namespace

// Parses the options, then either prints the summary or runs the server until SIGINT or SIGTERM.
// Bad rules end in the usage status, a server that does not start in 1, and a stop by signal in 0.
int main(int argc, char** argv) {
  ServerOptions options;
  options.port = 8787;
  options.db_path = "dev-cloud.db";
  options.log_requests = true;
  std::vector<std::string> faults, delays;
  SummaryOptions summary;
  CLI::App app("", "korvane-dev-cloud");
  DefineOptions(app, options, faults, delays);
  CLI::App* summary_cmd = DefineSummary(app, summary);
  // A value here means the run is already over, and it is the exit status. The program name is
  // left out of the arguments.
  if (std::optional<int> done = korvane::tools::ParseCommandLine(
          app, {argv + 1, argv + argc}, std::cout, std::cerr)) {
    return *done;
  }
  // This comes before the rules are parsed, so a summary run neither checks nor uses --fault and
  // --delay.
  if (summary_cmd->parsed()) return PrintSummary(summary);
  // Both lists end up in options.faults, first all faults and then all delays, however they were
  // mixed on the command line.
  for (auto [texts, delay] : {std::pair{&faults, false}, {&delays, true}}) {
    for (const std::string& text : *texts) {
      Result<FaultRule> rule = ParseRule(text, delay);
      if (!rule) {
        fmt::print(stderr,
                   "korvane-dev-cloud: {}: {}\nRun korvane-dev-cloud --help "
                   "for the options.\n",
                   delay ? "--delay" : "--fault", rule.error().text());
        return korvane::tools::kUsageStatus;
      }
      options.faults.push_back(*rule);
    }
  }

  // Signals are taken by sigwait below, never by a handler, so every
  // thread the server starts must have them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so this must come before
  // Server::Start. Unblocked, either signal would by default kill the process before Stop could
  // run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = korvane::devcloud::Server::Start(options);
  if (!server) {
    fmt::print(stderr, "korvane-dev-cloud: {}\n", server.error().text());
    return 1;
  }
  // The addresses come from the running server and not from the options, since with --port 0 the
  // real port is known only now.
  fmt::print(
      "korvane-dev-cloud: serving {} (sign in at {}auth/login?"
      "client=desktop, books at {}/view/), database {}\n",
      (*server)->BaseURL(), (*server)->BaseURL(), (*server)->Origin(),
      options.db_path.string());
  // Standard output is buffered in full when it is a pipe or a file, so without this a script
  // waiting for the address would see nothing while the server runs.
  std::fflush(stdout);
  int sig = 0;
  // A signal that arrived since the mask was set is still pending and is taken here at once. The
  // mask stays in place afterwards, so a second Ctrl-C does not cut Stop short.
  sigwait(&signals, &sig);
  fmt::print("korvane-dev-cloud: stopping\n");
  (*server)->Stop();
  return 0;
}
