// korvane-tally-sim: runs the Tally gateway simulator until interrupted.
#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "control.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "events.h"
#include "simulator.h"
#include "summary.h"

namespace {

using korvane::tally_sim::AnswerDetail;
using korvane::tally_sim::AnswerOptions;
using korvane::tally_sim::DataOptions;
using korvane::tally_sim::Encoding;
using korvane::tally_sim::Fault;
using korvane::tally_sim::LicenceMode;
using korvane::tally_sim::ReportOptions;
using korvane::tally_sim::ShapeMode;
using korvane::tally_sim::SimulatorOptions;

// What --summary asks for: the books' summary instead of serving them.
struct SummaryRequest {
  bool wanted = false;
  korvane::Date from, to;
};

// The books' life while serving: the control API and random activity.
struct LifeOptions {
  // Empty means no control API at all, unlike 0, which asks for a free port.
  std::optional<int> control_port;
  int activity = 0;
  korvane::tally_sim::EventMix mix = korvane::tally_sim::DefaultMix();
};

// The type that C and C++ allow a signal handler to write. The handler does nothing but set it;
// logging and stopping are left to main, because most library calls may not be made inside a
// handler.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Durations such as 500ms, 2s, 1m30s or 200us.
std::chrono::microseconds Duration(const std::string& flag,
                                   std::string_view v) {
  std::chrono::microseconds total{0};
  std::string_view rest = v;
  while (!rest.empty()) {
    double n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || n < 0) break;
    rest.remove_prefix(static_cast<size_t>(p - rest.data()));
    double scale = 0;
    // The order matters because the first matching prefix wins: "ms" has to come before "m", or
    // 500ms would be read as 500 minutes followed by a stray "s".
    for (auto [unit, us] : {std::pair{"us", 1.0},
                            {"ms", 1e3},
                            {"s", 1e6},
                            {"m", 6e7},
                            {"h", 3.6e9}}) {
      std::string_view u(unit);
      if (rest.substr(0, u.size()) == u) {
        scale = us;
        rest.remove_prefix(u.size());
        break;
      }
    }
    // No unit matched, so the text is refused below. Zero can mark this because each unit's scale
    // is above 0.
    if (scale == 0) break;
    total += std::chrono::microseconds(static_cast<int64_t>(n * scale));
    // The one way to succeed: the text ends right after a unit. Leaving the loop in another way
    // reaches the throw, even when earlier pairs were read well.
    if (rest.empty()) return total;
  }
  // CLI11 treats this exception as a parse error. It is thrown from the option's callback, and the
  // flag is passed in so that the message can name the option at fault.
  throw CLI::ValidationError(
      flag, fmt::format("\"{}\" is not a duration such as 500ms or 2s", v));
}

// Takes the value as text and converts it in a callback that runs during parsing. The lambda holds
// copies of `flag` and `set`, as it outlives this call; whatever `set` itself refers to must still
// exist when the command line is parsed. Returns the option so that callers can add the group.
CLI::Option* AddDuration(CLI::App& app, const std::string& flag,
                         std::function<void(std::chrono::microseconds)> set,
                         const std::string& help) {
  return app
      .add_option_function<std::string>(
          flag, [flag, set](const std::string& v) { set(Duration(flag, v)); },
          help)
      ->type_name("DURATION");
}

// Rounds toward zero, so 1500us becomes 1 ms and 200us becomes 0. Options given in milliseconds
// therefore lose anything finer.
std::chrono::milliseconds Millis(std::chrono::microseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Like the other functions that define options, this binds them to fields of the caller's struct.
// Parsing writes to those fields later, so the struct must outlive the parse. A default named in a
// help text is plain text and has to be changed together with the field's real default.
void WhereItListens(CLI::App& app, SimulatorOptions& o) {
  const std::string group = "Where it listens";
  app.add_option("--host", o.host, "address to listen on (default 127.0.0.1)")
      ->type_name("HOST")
      ->group(group);
  app.add_option("--port", o.port, "port; 0 picks a free one (default 9000)")
      ->type_name("N")
      ->check(korvane::tools::InRange(0, 65535))
      ->group(group);
}

void TheBooks(CLI::App& app, DataOptions& d) {
  const std::string group =
      "The books (the same options and seed always give the same books)";
  app.add_option("--companies", d.companies,
                 "companies open in the gateway (default 1)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(1))
      ->group(group);
  // Fills a vector, for which CLI11 would by default take several values after one flag. Turning
  // that off makes each use take exactly one name, so later arguments are not swallowed as names.
  app.add_option("--company-name", d.company_names,
                 "names of the first companies, in order, in place\n"
                 "of the generated ones; repeatable")
      ->type_name("TEXT")
      ->allow_extra_args(false)
      ->group(group);
  app.add_option("--ledgers", d.ledgers,
                 "customer and supplier ledgers per company,\n"
                 "besides the usual cash, bank, sales, purchase,\n"
                 "tax and expense ledgers (default 40)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
  app.add_option("--stock-items", d.stock_items,
                 "stock items per company (default 20)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
  app.add_option("--vouchers-per-day", d.vouchers_per_day,
                 "vouchers on each day (default 10)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
  // At least 1, whereas ledgers, stock items and vouchers a day may be 0: the books need at least
  // one day, but it may be empty.
  app.add_option("--days", d.days, "days of vouchers (default 30)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(1))
      ->group(group);
  korvane::tools::AddDate(app, "--first-day", d.first_day,
                          "first day of the books (default 2024-04-01)")
      ->group(group);
  app.add_option("--empty-day-every", d.empty_day_every,
                 "every N-th day has no vouchers (default 0:\nnone)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
  // main gives this seed to the random events as well, so it fixes the generated books and the
  // sequence of random choices made on them.
  app.add_option("--seed", d.seed, "seed of the generated books (default 1)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast<uint64_t>(0))
      ->group(group);
}

// Sets how the content is written and which vouchers a range brings back. Delays and failures are
// set in HowItMisbehaves.
void HowAnswersLook(CLI::App& app, AnswerOptions& a) {
  const std::string group = "How answers look";
  korvane::tools::AddChoice(
      app, "--encoding", a.encoding,
      {{"utf-8", Encoding::kUtf8}, {"iso-8859-1", Encoding::kLatin1}},
      "encoding of the answers (default utf-8); in\n"
      "ISO-8859-1 other characters become references")
      ->group(group);
  korvane::tools::AddChoice(
      app, "--answer-detail", a.detail,
      {{"full", AnswerDetail::kFull}, {"lean", AnswerDetail::kLean}},
      "full (the default): the answers carry the\n"
      "defaulted fields, keys and empty lists Tally\n"
      "writes into every voucher and master, about\n"
      "6-7 kB per voucher with goods; lean: only what\n"
      "was fetched")
      ->group(group);
  app.add_option("--noise", a.noise_every,
                 "every N-th free text carries a stray control\n"
                 "character, a reference to a character XML\n"
                 "forbids (like &#4;) or a bare \"&\" (default 0:\n"
                 "none)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
  // The option turns the behaviour off, so the field is set to false when the flag is present and
  // left alone otherwise.
  app.add_flag_callback(
         "--no-empty-range-quirk", [&a] { a.empty_range_quirk = false; },
         "answer a voucher range without vouchers with\n"
         "nothing; by default it is answered with every\n"
         "voucher of the books, as Tally does")
      ->group(group);
  app.add_option("--broad-days", a.broad_days,
                 "answer voucher ranges N days wider on each side")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
}

void HowItMisbehaves(CLI::App& app, SimulatorOptions& o) {
  const std::string group = "How the gateway misbehaves";
  // Kept in milliseconds, so a value below 1ms becomes no pause at all.
  AddDuration(
      app, "--latency",
      [&o](std::chrono::microseconds d) { o.request_latency = Millis(d); },
      "pause before every answer (e.g. 250ms, 2s)")
      ->group(group);
  // Kept in microseconds, unlike --latency: the time is spent once per voucher and adds up. At
  // 200us, 5000 vouchers take one second.
  AddDuration(
      app, "--voucher-latency",
      [&o](std::chrono::microseconds d) { o.voucher_latency = d; },
      "time spent per voucher written (e.g. 200us)")
      ->group(group);
  app.add_option("--heavy-above", o.heavy_above,
                 "a voucher request whose answer would hold more\n"
                 "than N vouchers is too heavy (default 0: no\n"
                 "limit)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast<int64_t>(0))
      ->group(group);
  app.add_option("--heavy-bytes-above", o.heavy_bytes_above,
                 "the same by the answer's size in bytes")
      ->type_name("N")
      ->check(korvane::tools::AtLeast<int64_t>(0))
      ->group(group);
  // Applies to the limit by count and the limit by bytes alike; there is one mode for both.
  korvane::tools::AddChoice(
      app, "--heavy-mode", o.heavy_fault,
      {{"hang", Fault::kHang}, {"cut-off", Fault::kCutOff}},
      "what a too heavy request gets: no answer until\n"
      "the client gives up, or an answer cut off\n"
      "part-way by a dropped connection (default hang)")
      ->group(group);
  app.add_option("--fail-first", o.fail_first,
                 "the first N requests fail (default 0)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
  // Offers more kinds of failure than --heavy-mode, which knows hang and cut-off alone. It has no
  // effect while --fail-first is 0.
  korvane::tools::AddChoice(app, "--fail-mode", o.fail_mode,
                            {{"500", Fault::kHttp500},
                             {"reset", Fault::kReset},
                             {"cut-off", Fault::kCutOff},
                             {"cut-off-unframed", Fault::kCutOffUnframed},
                             {"hang", Fault::kHang}},
                            "how they fail: HTTP 500, the connection reset\n"
                            "before any answer, an answer cut off part-way,\n"
                            "an answer without a length whose connection\n"
                            "closes half-way, or no answer at all (default\n"
                            "500)")
      ->group(group);
  AddDuration(
      app, "--refuse-first",
      [&o](std::chrono::microseconds d) { o.refuse_first = Millis(d); },
      "refuse connections for this long after start,\n"
      "as when Tally is still starting")
      ->group(group);
}

void ReportsAndLicence(CLI::App& app, ReportOptions& r) {
  const std::string group = "Reports and the licence";
  // One list shared by the five report options, so they accept the same words. The footer in
  // DefineOptions explains these words and must be kept in step with it.
  const std::vector<std::pair<std::string, ShapeMode>> modes = {
      {"answer", ShapeMode::kAnswer},
      {"refuse", ShapeMode::kRefuse},
      {"empty", ShapeMode::kEmpty},
      {"fail", ShapeMode::kFail},
      {"fail-payable", ShapeMode::kFailPayable}};
  // The first entry is spelled as a std::tuple to give the list its element type; the braced ones
  // after it are converted to that type. Each entry carries a pointer to its field in `r`, so a
  // new report needs one more entry and no other code here.
  for (auto [flag, mode, help] :
       {std::tuple{"--bills-by-name", &r.bills_by_name,
                   "the Bills Receivable/Payable reports asked by\nname"},
        {"--bills-collection", &r.bills_collection, "the Bills collection"},
        {"--bills-by-id", &r.bills_by_id,
         "the Bills Receivable/Payable reports asked by\nid"},
        {"--pnl-by-name", &r.pnl_by_name,
         "the Profit and Loss report asked by name"},
        {"--pnl-by-id", &r.pnl_by_id,
         "the Profit and Loss report asked by id"}}) {
    korvane::tools::AddChoice(app, flag, *mode, modes, help)
        ->type_name("MODE")
        ->group(group);
  }
  // Has its own set of words and its own field, apart from the report modes above.
  korvane::tools::AddChoice(
      app, "--licence", r.licence,
      {{"licensed", LicenceMode::kLicensed},
       {"zero-serial", LicenceMode::kZeroSerial},
       {"function-refused", LicenceMode::kFunctionRefused},
       {"unlicensed", LicenceMode::kUnlicensed}},
      "what $$LicenseInfo gives (default licensed);\n"
      "zero-serial: the function gives 000000000 and\n"
      "the company collection's computed value the\n"
      "serial")
      ->group(group);
  app.add_option("--serial", r.serial, "the serial number (default 712345678)")
      ->type_name("TEXT")
      ->group(group);
  app.add_option("--account-id", r.account_id,
                 "the account (default accounts.owner@example.in)")
      ->type_name("TEXT")
      ->group(group);
}

void TheSummary(CLI::App& app, SummaryRequest& s) {
  const std::string group = "A summary instead of serving";
  CLI::Option* summary =
      app.add_flag("--summary", s.wanted,
                   "print a summary of the books (JSON: per company\n"
                   "the vouchers of --from..--to, counted and added\n"
                   "up by type, ledgers, groups, open bills as of\n"
                   "--to) and exit; korvane-dev-cloud summary gives\n"
                   "the same of what was uploaded")
          ->group(group);
  CLI::Option* from =
      korvane::tools::AddDate(app, "--from", s.from,
                              "first voucher date of the summary")
          ->group(group);
  CLI::Option* to = korvane::tools::AddDate(app, "--to", s.to,
                                            "last voucher date of the summary")
                        ->group(group);
  // Ties the three options together both ways: --summary without both dates is refused, and so is
  // a date without --summary. Since --from needs --summary, which needs --to, one date alone can
  // never pass.
  summary->needs(from)->needs(to);
  from->needs(summary);
  to->needs(summary);
}

// These settings matter while serving. With --summary, main exits before it reads any of them.
void TheBooksLife(CLI::App& app, LifeOptions& life) {
  const std::string group = "The books' life while serving";
  // Stored in an optional so that leaving the option out differs from giving 0, which asks for a
  // free port.
  app.add_option("--control-port", life.control_port,
                 "serve the control API (events, activity, the\n"
                 "books' summary) on this port of the same host;\n"
                 "0 picks a free one (default: none)")
      ->type_name("N")
      ->check(korvane::tools::InRange(0, 65535))
      ->group(group);
  app.add_option("--activity", life.activity,
                 "apply N random events a minute to the books\n"
                 "(default 0), drawn from --activity-mix and\n"
                 "seeded by --seed")
      ->type_name("N")
      ->check(korvane::tools::AtLeast(0))
      ->group(group);
  app.add_option_function<std::string>(
         "--activity-mix",
         [&life](const std::string& v) {
           // Parsed while the command line is read, so a wrong kind or weight is reported as an
           // error of this option before anything starts.
           auto mix = korvane::tally_sim::ParseMix(v);
           if (!mix) {
             throw CLI::ValidationError("--activity-mix", mix.error().text());
           }
           // Replaces the default mix as a whole and does not merge into it: "delete=1" leaves no
           // weight for new vouchers unless the text names them too.
           life.mix = *mix;
         },
         "kinds of random events and their weights, as\n"
         "kind=weight,... (default new-voucher=6,\n"
         "alter-amount=2, alter-ledger=1, alter-date=1,\n"
         "cancel=1, delete=1, new-ledger=1,\n"
         "rename-ledger=1)")
      ->type_name("MIX")
      ->group(group);
}

// Defines the whole command line. CLI11 lists groups in the help in the order they first appear,
// so the order of these calls is the order a reader sees.
void DefineOptions(CLI::App& app, SimulatorOptions& o, SummaryRequest& s,
                   LifeOptions& life) {
  korvane::tools::SetUpApp(
      app,
      "Serves a simulated Tally XML gateway over HTTP, with generated books, "
      "until\ninterrupted (Ctrl-C). Point the connector, or \"korvane-tally "
      "send\", at it.");
  WhereItListens(app, o);
  TheBooks(app, o.data);
  HowAnswersLook(app, o.answers);
  HowItMisbehaves(app, o);
  ReportsAndLicence(app, o.answers.reports);
  TheBooksLife(app, life);
  TheSummary(app, s);
  app.add_flag_callback(
         "--quiet", [&o] { o.log_requests = false; }, "do not log each request")
      ->group("Other");
  // Made again to come last.
  app.set_help_flag("-h,--help", "show this text")->group("Other");
  // Explains the word MODE, shown as the value of the five report options, in one place instead of
  // repeating it in each help text.
  app.footer(
      "Each report MODE is one of: answer (the rows), refuse (a LINEERROR),\n"
      "empty (no rows, with STATUS 1), fail (HTTP 500), fail-payable (Bills\n"
      "Payable alone fails with HTTP 500).");
}

}  // namespace

// Parses the options, then either prints a summary and exits or serves until SIGINT or SIGTERM.
// Returns 0 after a clean stop or a written summary, the usage status for dates in the wrong
// order, and 1 when a server cannot start or the output cannot be written.
int main(int argc, char** argv) {
  SimulatorOptions options;
  // Set before the options are defined and parsed, as parsing overwrites a field just when its
  // option is given. These values are the tool's defaults and may differ from those of
  // SimulatorOptions, which tests use as they are.
  options.port = 9000;
  options.log_requests = true;
  options.answers.detail = AnswerDetail::kFull;
  SummaryRequest summary;
  LifeOptions life;
  CLI::App app("", "korvane-tally-sim");
  DefineOptions(app, options, summary, life);
  // The program name is skipped. A value means that the run ends here with that status; nothing
  // returned means that the options are filled in and work goes on.
  if (std::optional<int> done = korvane::tools::ParseCommandLine(
          app, {argv + 1, argv + argc}, std::cout, std::cerr)) {
    return *done;
  }
  if (summary.wanted) {
    // Checked here because it compares two options. Equal dates are fine and give a summary of a
    // single day.
    if (summary.to < summary.from) {
      std::fprintf(stderr,
                   "korvane-tally-sim: --to is before --from\nRun "
                   "korvane-tally-sim --help for the options.\n");
      return korvane::tools::kUsageStatus;
    }
    // Builds the books straight from the options, without a Simulator, so no port is opened. The
    // same options and seed give the books that serving would start with, before any event changes
    // them.
    korvane::tally_sim::DataSet books(options.data);
    std::cout << korvane::tools::WriteBooksSummary(
        korvane::tally_sim::SummarizeBooks(books, summary.from, summary.to));
    // Flushes before choosing the status, so that a failed write, such as to a full disk, ends
    // with 1 and a script does not take a truncated summary for a good one.
    return std::cout.flush() ? 0 : 1;
  }
  korvane::tally_sim::Simulator sim(options);
  // Has to succeed before the port is logged or events are set up. A failure, such as a port
  // already in use, ends the program with the reason on stderr.
  if (korvane::Status st = sim.Start(); !st) {
    std::fprintf(stderr, "korvane-tally-sim: %s\n", st.error().text().c_str());
    return 1;
  }
  int64_t vouchers = 0;
  for (size_t c = 0; c < sim.data().Companies().size(); ++c) {
    // Counting needs a date range, and the company's own span covers its vouchers. A company
    // without a span adds nothing to the total.
    if (auto span = sim.data().VoucherDateSpan(static_cast<int>(c))) {
      vouchers += sim.data().CountVouchers(static_cast<int>(c), span->first,
                                           span->second, 0, 0);
    }
  }
  // Logs the port from the simulator, not from the options, since --port 0 leaves the choice to
  // the system and the options would still say 0.
  korvane::Logf("tally-sim: serving {} compan{} ({} vouchers in all) on {}:{}",
                sim.data().Companies().size(),
                sim.data().Companies().size() == 1 ? "y" : "ies", vouchers,
                options.host, sim.port());
  for (const auto& c : sim.data().Companies()) {
    korvane::Logf("tally-sim:   {} (books from {})", c.name,
                  korvane::FormatISODate(c.books_from));
  }
  // Holds a reference to `sim`, and the activity and control server declared next are built on
  // both. Locals are destroyed in reverse order, so each goes before the objects it was built on;
  // keep the declarations in this order.
  korvane::tally_sim::Events events(sim, options.data.seed);
  // Gets the same switch as the request log, so --quiet reaches the activity too.
  korvane::tally_sim::Activity activity(events, options.log_requests);
  // Called even without --activity; the rate is then 0, the default.
  activity.Set(life.activity, life.mix);
  korvane::tally_sim::ControlServer control(sim, events, activity);
  if (life.control_port) {
    // Uses the gateway's host, so both are reached at the same address on different ports. If it
    // cannot start, the program ends instead of serving without the control API that was asked
    // for.
    if (korvane::Status st = control.Start(options.host, *life.control_port);
        !st) {
      std::fprintf(stderr, "korvane-tally-sim: %s\n",
                   st.error().text().c_str());
      return 1;
    }
    korvane::Logf("tally-sim: control API on {}:{}", options.host,
                  control.port());
  }
  // Zeroed, so no flags are set and no further signals are blocked while the handler runs.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  // SIGTERM is handled like Ctrl-C, so a stop from a service manager or a script also goes through
  // the orderly end below.
  sigaction(SIGTERM, &sa, nullptr);
  while (!g_stop) pause();
  // Reached once the handler has set the flag. This runs in normal code, where logging and
  // stopping the server are allowed.
  korvane::Logf("tally-sim: stopping");
  sim.Stop();
  return 0;
}
