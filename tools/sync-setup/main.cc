// korvane-sync-setup: configures a connector against a running Tally
// simulator and cloud stand-in without a browser, and compares the two
// books summaries after a sync.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "books_compare.h"
#include "common/command_line.h"
#include "core/context.h"
#include "core/file_util.h"
#include "core/gofmt.h"
#include "setup.h"

namespace {

using korvane::syncsetup::SetupOptions;

constexpr char kName[] = "korvane-sync-setup";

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
  app.footer(
      "Subcommand: compare TALLY.json CLOUD.json compares the summaries "
      "that\n\"korvane-tally-sim --summary\" and \"korvane-dev-cloud "
      "summary\" print, lists\nthe fields that differ and ends with "
      "\"books agree: yes\" (status 0) or\n\"books agree: NO\" (status 1).");
}

int Compare(const std::string& tally_path, const std::string& cloud_path) {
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
  auto differences = korvane::syncsetup::CompareSummaries(texts[0], texts[1]);
  if (!differences) {
    fmt::print(stderr, "{}: {}\n", kName, differences.error().text());
    return 1;
  }
  fmt::print("{}", korvane::syncsetup::Verdict(*differences));
  return differences->empty() ? 0 : 1;
}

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
  fmt::print("{}: saved {} (Tally {}:{}, cloud {}, window {}..{})\n", kName,
             options.settings.string(), options.tally_host, options.tally_port,
             options.cloud_url,
             report->from.empty() ? "the financial year's start" : report->from,
             report->to.empty() ? "today" : report->to);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetupOptions options;
  CLI::App app("", kName);
  DefineOptions(app, options);
  std::string tally_summary, cloud_summary;
  CLI::App* compare =
      app.add_subcommand("compare", "compare two books summaries (see below)");
  compare->add_option("TALLY", tally_summary, "korvane-tally-sim's summary")
      ->required();
  compare->add_option("CLOUD", cloud_summary, "korvane-dev-cloud's summary")
      ->required();
  app.require_subcommand(0, 1);
  if (std::optional<int> done = korvane::tools::ParseCommandLine(
          app, {argv + 1, argv + argc}, std::cout, std::cerr)) {
    return *done;
  }
  if (compare->parsed()) return Compare(tally_summary, cloud_summary);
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
