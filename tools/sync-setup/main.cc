// korvane-sync-setup: configures a connector against a running Tally
// simulator and cloud stand-in without a browser, or drives a running one
// through its console, and compares the two books summaries after a sync.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/client.h"
#include "books_compare.h"
#include "common/command_line.h"
#include "common/progress.h"
#include "console.h"
#include "core/context.h"
#include "core/file_util.h"
#include "core/gofmt.h"
#include "net/http_client.h"
#include "platform/terminal.h"
#include "setup.h"

namespace {

using korvane::syncsetup::SetupOptions;

// Names the program in its help and starts its messages, as in "korvane-sync-setup: --cloud is
// required".
constexpr char kName[] = "korvane-sync-setup";

// Ties each option to a field of `o`, which the parser fills later, so `o` must outlive the parse.
// An option left out keeps the default SetupOptions gives it; the defaults named in the help are
// typed by hand and have to be changed along with those. Nothing is marked required here, because
// a subcommand runs without these options; main checks --config and --cloud itself.
void DefineOptions(CLI::App& app, SetupOptions& o) {
  korvane::tools::SetUpApp(
      app,
      "Prepares a connector's settings.json against a running Tally (or\n"
      "korvane-tally-sim) and korvane-dev-cloud, as a user who signed in and\n"
      "ticked every company would have it: signs in through the stand-in's\n"
      "sign-in form, provisions each company Tally lists and saves the\n"
      "settings with their sync keys. Then run: korvane -config SETTINGS.");
  app.add_option("--config", o.settings,
                 "settings.json to write (created when missing);\n"
                 "the session is saved beside it")
      ->type_name("SETTINGS");
  app.add_option("--tally-host", o.tally_host,
                 "Tally's host (default 127.0.0.1)")
      ->type_name("HOST");
  app.add_option("--tally-port", o.tally_port, "Tally's port (default 9000)")
      ->type_name("N")
      ->check(korvane::tools::InRange<int64_t>(1, 65535));
  app.add_option("--cloud", o.cloud_url,
                 "the stand-in's API base URL, as it prints it\n"
                 "(http://127.0.0.1:PORT/api/v1/)")
      ->type_name("URL");
  // Left empty here when not given; SetUp works out the date once it has Tally's companies.
  app.add_option("--from", o.from,
                 "first day to sync (default: the earliest\n"
                 "books-from date Tally gives)")
      ->type_name("YYYY-MM-DD");
  app.add_option("--to", o.to, "last day to sync (default: up to today)")
      ->type_name("YYYY-MM-DD");
  app.add_option("--email", o.email,
                 "the account, registered when new (default\n"
                 "demo@example.in)")
      ->type_name("EMAIL");
  app.add_option("--password", o.password,
                 "its password (default demo-password)")
      ->type_name("TEXT");
  app.add_option("--business", o.business,
                 "a new account's business name (default Demo\n"
                 "Traders)")
      ->type_name("TEXT");
  app.add_option("--throttle-ms", o.throttle_ms,
                 "pause between requests to Tally (default 0)")
      ->type_name("N")
      ->check(korvane::tools::AtLeast<int64_t>(0));
  // The statuses and closing lines promised here are produced by Compare and WaitSync, so a change
  // there belongs in this text too.
  app.footer(
      "Subcommands (each has --help):\n"
      "compare TALLY.json CLOUD.json [--company NAME] compares the summaries\n"
      "that \"korvane-tally-sim --summary\" and \"korvane-dev-cloud summary\"\n"
      "print and lists what differs: the totals, the days, the vouchers\n"
      "(GUID, date, type, number and the field; 20 per company, then a\n"
      "count) and the masters; it ends with \"books agree: yes\" (status 0)\n"
      "or \"books agree: NO\" (status 1).\n"
      "signin-link --cloud URL [--console URL [--config SETTINGS]] prints\n"
      "the zendrik:// link of the stand-in's sign-in page (after starting\n"
      "the sign-in on the console, which takes only a link it asked for);\n"
      "give it to \"korvane -config SETTINGS LINK\".\n"
      "tick --console URL [--config SETTINGS] [--company NAME] provisions a\n"
      "company through the running connector's console (with the console\n"
      "key beside SETTINGS) and requests its sync.\n"
      "wait-sync --console URL [--config SETTINGS] --company NAME\n"
      "[--timeout SECONDS] shows the sync's progress until a run has synced\n"
      "the company: status 0 when it synced, 1 when it failed, 2 when the\n"
      "time ran out.");
}

// The options of the subcommands that drive a running connector.
struct ConsoleOptions {
  // Separate from SetupOptions::cloud_url: --cloud before a subcommand fills that one, --cloud
  // after signin-link fills this one.
  std::string cloud_url;    // signin-link
  // signin-link reads it too, where empty means that no console is told about the sign-in.
  std::string console_url;  // tick, wait-sync
  // tick, wait-sync: the connector's settings file, beside which its
  // console key lies; empty for the default one.
  std::string settings;
  // One field can serve three subcommands because main accepts at most one per run. When empty,
  // tick takes the first company and compare covers them all.
  std::string company;  // tick, wait-sync, compare
  // At least 1, which the check on --timeout ensures.
  int64_t timeout_seconds = 300;
};

// Exit statuses of wait-sync besides 0 and 1.
constexpr int kTimedOut = 2;

// Makes a new client on each call. The short connect timeout lets an address where nothing answers
// fail within about 5 seconds instead of using up the caller's whole time limit. Callers pass
// `*ConsoleClient()`, a temporary that lives until the end of that statement, so the client must
// not be kept beyond the call.
std::unique_ptr<korvane::net::HttpClient> ConsoleClient() {
  korvane::net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  return korvane::net::NewHttpClient(options);
}

// Returns the status as well as printing, so that a caller can write `return Fail(...)`. The
// message goes to stderr, which leaves stdout to the results a script captures.
int Fail(const korvane::Error& err) {
  fmt::print(stderr, "{}: {}\n", kName, err.text());
  return 1;
}

// Prints the link alone on stdout, so that a script can hand the output straight to the connector.
// The one-minute limit covers both the console's step and the sign-in page's.
int SignInLink(const SetupOptions& account, const ConsoleOptions& o) {
  auto [ctx, cancel] = korvane::WithTimeout(korvane::Context::Background(),
                                            std::chrono::minutes(1));
  // Must come before the link is requested: a console takes a link only for a sign-in it has
  // started itself. When this step fails, no link is requested and none is printed.
  if (!o.console_url.empty()) {
    auto console = korvane::syncsetup::ConsoleAt(o.console_url, o.settings);
    if (!console) return Fail(console.error());
    if (korvane::Status s =
            korvane::syncsetup::StartSignIn(ctx, *ConsoleClient(), *console);
        !s) {
      return Fail(s.error());
    }
  }
  std::unique_ptr<korvane::net::HttpClient> http(
      korvane::auth::NewSignInHTTPClient());
  auto link = korvane::syncsetup::RequestSignInLink(
      ctx, *http, o.cloud_url, account.email, account.password,
      account.full_name, account.business);
  cancel();
  if (!link) return Fail(link.error());
  fmt::print("{}\n", *link);
  return 0;
}

// Resolves the console's address and key before the two-minute limit starts. The sync is requested
// but not waited for; WaitSync follows it to its end.
int Tick(const ConsoleOptions& o) {
  auto console = korvane::syncsetup::ConsoleAt(o.console_url, o.settings);
  if (!console) return Fail(console.error());
  auto [ctx, cancel] = korvane::WithTimeout(korvane::Context::Background(),
                                            std::chrono::minutes(2));
  auto report = korvane::syncsetup::TickCompany(ctx, *ConsoleClient(), *console,
                                                o.company);
  cancel();
  if (!report) return Fail(report.error());
  // "key: value" lines, so that a script can pick the company's name.
  fmt::print("account: {}\ncompany: {}\ncloud company: {}\nsync: requested\n",
             report->email, report->company, report->cloud_id);
  return 0;
}

// Gives 0 when the company synced, 1 when its sync or the console failed, and kTimedOut when the
// time ran out first. With `--timeout 5` on a slow sync, it reports "has not finished syncing
// after 5s" and returns 2.
int WaitSync(const ConsoleOptions& o) {
  auto console = korvane::syncsetup::ConsoleAt(o.console_url, o.settings);
  if (!console) return Fail(console.error());
  auto [ctx, cancel] = korvane::WithTimeout(
      korvane::Context::Background(), std::chrono::seconds(o.timeout_seconds));
  // A terminal gets one progress line redrawn in place; files and pipes a
  // line per change, which scripts read.
  korvane::tools::ProgressMeter meter(std::cout,
                                      korvane::platform::IsTerminal(stdout));
  meter.set_columns(korvane::platform::TerminalColumns(stdout));
  korvane::syncsetup::WaitOptions options;
  // `live` stays unset for files and pipes, so the passing updates meant for redrawing don't fill
  // a log.
  if (meter.terminal()) {
    options.live = [&meter](std::string line) { meter.Update(line); };
  }
  auto view = korvane::syncsetup::WaitForSync(
      ctx, *ConsoleClient(), *console, o.company,
      [&meter](std::string line) {
        // Wipes the redrawn progress line first, or the lasting line would be printed onto the end
        // of it.
        meter.Clear();
        fmt::print("{}\n", line);
        // Output to a pipe or file is buffered in blocks, so without the flush a script following
        // the sync would see the lines late or all at once.
        std::fflush(stdout);
      },
      options);
  // Runs before any of the outcomes below is printed, so that the last progress line doesn't run
  // into the result or the error.
  meter.Clear();
  cancel();
  // Has to be tested before the general failure below, which would turn a timeout into status 1.
  if (!view && korvane::Is(view.error(), korvane::kDeadlineExceeded)) {
    fmt::print(stderr, "{}: {} has not finished syncing after {}s\n", kName,
               korvane::Quote(o.company), o.timeout_seconds);
    return kTimedOut;
  }
  if (!view) return Fail(view.error());
  // A sync that ended in failure is still a view, not an error: its outcome is printed on stdout
  // like a success, and just the status tells them apart.
  fmt::print("{}", korvane::syncsetup::OutcomeText(o.company, *view));
  return view->synced ? 0 : 1;
}

// Returns 0 only when no difference is found. Status 1 stands for differing books and also for a
// file or summary that can't be read; in the second case the reason is on stderr and no verdict is
// printed.
int Compare(const std::string& tally_path, const std::string& cloud_path,
            const std::string& company, bool show) {
  // Index 0 is Tally's side and index 1 the cloud's, here, in the headings below and in the order
  // CompareSummaries gets them.
  std::string texts[2];
  const std::string* paths[2] = {&tally_path, &cloud_path};
  for (int i = 0; i < 2; ++i) {
    korvane::Result<std::string> text = korvane::ReadFile(*paths[i]);
    if (!text) {
      fmt::print(stderr, "{}: {}\n", kName, text.error().text());
      return 1;
    }
    texts[i] = *std::move(text);
  }
  // `show` sits in the loop condition, so without --show nothing is printed here. Tally's summary
  // is already out when the cloud's turns out to be unusable.
  for (int i = 0; show && i < 2; ++i) {
    auto one = korvane::syncsetup::CompanySummary(texts[i], company);
    if (!one) return Fail(one.error());
    fmt::print("{}\n{}",
               i == 0 ? "Tally's books:" : "The cloud's books:", *one);
  }
  auto differences =
      korvane::syncsetup::CompareSummaries(texts[0], texts[1], company);
  if (!differences) {
    fmt::print(stderr, "{}: {}\n", kName, differences.error().text());
    return 1;
  }
  fmt::print("{}", korvane::syncsetup::Verdict(*differences));
  return differences->empty() ? 0 : 1;
}

// The two minutes cover the whole run: listing the companies, signing in and provisioning them one
// after another. Nothing goes to stdout until all of it has succeeded.
int SetUp(const SetupOptions& options) {
  auto [ctx, cancel] = korvane::WithTimeout(korvane::Context::Background(),
                                            std::chrono::minutes(2));
  auto report = korvane::syncsetup::SetUp(ctx, options);
  cancel();
  if (!report) {
    fmt::print(stderr, "{}: {}\n", kName, report.error().text());
    return 1;
  }
  fmt::print("{}: signed in as {} ({})\n", kName, report->email,
             report->tenant);
  for (const auto& c : report->companies) {
    fmt::print("{}: ticked {}, cloud company {}\n", kName,
               korvane::Quote(c.name), c.cloud_id);
  }
  // Shows the window from the report, not from the options, since an empty start may have been
  // filled in. With no dates given and books starting on 2023-04-01, it reads "window
  // 2023-04-01..today".
  fmt::print("{}: saved {} (Tally {}:{}, cloud {}, window {}..{})\n", kName,
             options.settings.string(), options.tally_host, options.tally_port,
             options.cloud_url,
             report->from.empty() ? "the financial year's start" : report->from,
             report->to.empty() ? "today" : report->to);
  return 0;
}

// Adds the subcommands that drive a running connector.
void DefineConsoleCommands(CLI::App& app, SetupOptions& account,
                           ConsoleOptions& o,
                           std::vector<CLI::App*>& commands) {
  CLI::App* link = app.add_subcommand(
      "signin-link", "print the stand-in's zendrik:// sign-in link");
  link->add_option("--cloud", o.cloud_url, "the stand-in's API base URL")
      ->type_name("URL")
      ->required();
  // The account options write to the same SetupOptions as the main command's, so the demo
  // account's defaults hold here too.
  link->add_option("--email", account.email,
                   "the account (default "
                   "demo@example.in)");
  link->add_option("--password", account.password, "its password");
  link->add_option("--full-name", account.full_name,
                   "a new account's user name");
  link->add_option("--business", account.business,
                   "a new account's business name");
  link->add_option("--console", o.console_url,
                   "first start the sign-in on this console, as its\n"
                   "page's Sign in does, so that it takes the link")
      ->type_name("URL");
  link->add_option("--config", o.settings,
                   "that connector's settings.json (default: the\n"
                   "user's)")
      ->type_name("SETTINGS");

  CLI::App* tick =
      app.add_subcommand("tick", "tick a company in a running connector");
  CLI::App* wait =
      app.add_subcommand("wait-sync", "show a company's sync until it ends");
  // Both subcommands can write to the same two fields because a single run parses only one of
  // them.
  for (CLI::App* c : {tick, wait}) {
    c->add_option("--console", o.console_url,
                  "the console's address (http://127.0.0.1:PORT/)")
        ->type_name("URL")
        ->required();
    c->add_option("--config", o.settings,
                  "the connector's settings.json, beside which its\n"
                  "console key lies (default: the user's)")
        ->type_name("SETTINGS");
  }
  tick->add_option("--company", o.company,
                   "the company as Tally lists it (default: the first)")
      ->type_name("NAME");
  // Required here although tick can do without it: the name is what the wait looks for and what
  // its messages quote.
  wait->add_option("--company", o.company, "the company as Tally lists it")
      ->type_name("NAME")
      ->required();
  wait->add_option("--timeout", o.timeout_seconds,
                   "give up after this many seconds (default 300)")
      ->type_name("SECONDS")
      ->check(korvane::tools::AtLeast<int64_t>(1));
  // A subcommand takes over its parent's footer when it is added, so without this each one's
  // --help would repeat the main command's long text. compare sets a footer of its own instead.
  for (CLI::App* c : {link, tick, wait}) c->footer("");
  // main picks the handler by position in this list, so the order must stay link, tick, wait.
  commands = {link, tick, wait};
}

}  // namespace

// Defines all options first, then parses, then runs one subcommand's handler, or SetUp when none
// was given. The variables bound to options live here because the parser writes into them.
int main(int argc, char** argv) {
  SetupOptions options;
  CLI::App app("", kName);
  DefineOptions(app, options);
  std::string tally_summary, cloud_summary;
  ConsoleOptions console;
  CLI::App* compare =
      app.add_subcommand("compare", "compare two books summaries (see below)");
  compare->add_option("TALLY", tally_summary, "korvane-tally-sim's summary")
      ->required();
  compare->add_option("CLOUD", cloud_summary, "korvane-dev-cloud's summary")
      ->required();
  compare->footer(
      "The vouchers are named when both summaries list them one by one\n"
      "(both producers do for spans of up to 10000 vouchers a company).");
  // Kept in a variable so that --show can name it as the option it needs.
  CLI::Option* company =
      compare
          ->add_option("--company", console.company,
                       "compare only this company (and the span)")
          ->type_name("NAME");
  bool show = false;
  compare
      ->add_flag("--show", show,
                 "print both summaries of the company (and the\n"
                 "span) first, its lists by their sizes")
      ->needs(company);
  std::vector<CLI::App*> commands;
  DefineConsoleCommands(app, options, console, commands);
  // Zero is allowed because setting up a connector is what the program does without a subcommand.
  app.require_subcommand(0, 1);
  // A value means that the run ends here with that status, before any handler starts. `argv + 1`
  // leaves out the program's own name.
  if (std::optional<int> done = korvane::tools::ParseCommandLine(
          app, {argv + 1, argv + argc}, std::cout, std::cerr)) {
    return *done;
  }
  if (compare->parsed()) {
    return Compare(tally_summary, cloud_summary, console.company, show);
  }
  if (commands[0]->parsed()) return SignInLink(options, console);
  if (commands[1]->parsed()) return Tick(console);
  if (commands[2]->parsed()) return WaitSync(console);
  // Checked by hand, as marking the options required would also demand them of the subcommands.
  // The first one missing is reported: with neither given, the message names --config.
  for (auto [given, flag] : {std::pair{!options.settings.empty(), "--config"},
                             {!options.cloud_url.empty(), "--cloud"}}) {
    if (!given) {
      fmt::print(stderr, "{}: {} is required\nRun {} --help for the options.\n",
                 kName, flag, kName);
      return korvane::tools::kUsageStatus;
    }
  }
  return SetUp(options);
}
