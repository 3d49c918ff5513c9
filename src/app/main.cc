// The connector's entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/flags.h"
#include "app/handoff.h"
#include "app/open_console.h"
#include "app/release.h"
#include "core/build_config.h"
#include "core/log.h"
#include "platform/signals.h"

namespace korvane::app {
namespace {

// Gives the exit status: 2 for a command line that cannot be used, 1 for a failure to start or a
// second copy without a ticket, 0 otherwise; -open returns the status of openConsole.
int Main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "korvane";
  // With argc 0 there is no program name to skip, and both ends meet in an empty range.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options opts;
  ParseOutcome parsed = ParseOptions(args, opts);
  if (parsed.kind == ParseOutcome::kHelp) {
    fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    fprintf(stderr, "%s\n%s", parsed.message.c_str(),
            UsageText(program).c_str());
    return 2;
  }

  if (opts.version) {
    printf("%s\n", ThisRelease().version.c_str());
    return 0;
  }
  if (opts.new_key && !opts.open) {
    fprintf(stderr, "-new-key goes with -open\n%s", UsageText(program).c_str());
    return 2;
  }
  if (opts.open) return openConsole(opts.config, opts.new_key);
  // Builds the app without taking the instance lock, so the check also works while another copy
  // runs.
  if (opts.selfcheck) {
    auto app = App::New(opts.config, {}, ThisRelease());
    if (!app) {
      Logf("selfcheck failed: {}", app.error());
      return 1;
    }
    printf("ok\n");
    return 0;
  }

  // A "zendrik://" link anywhere among the arguments carries a sign-in.
  std::string ticket;
  // Scans the raw arguments and not `opts.rest`; the first link with a ticket wins.
  for (const std::string& arg : args) {
    ticket = ticketFromDeepLink(arg);
    if (!ticket.empty()) break;
  }
  platform::SingleInstance instance = acquireSingleInstance(opts.config);
  if (!instance.may_run) {
    if (!ticket.empty()) {
      (void)forwardTicketToRunningInstance(opts.config, ticket);
      return 0;
    }
    Logf("connector: another instance is already running");
    return 1;
  }
  // Done only once the lock is held, so a process that merely forwards a ticket does not touch the
  // registration.
  registerDeepLinkProtocol(opts.config);

  auto app = App::New(opts.config, {}, ThisRelease());
  if (!app) {
    Logf("connector: startup failed: {}", app.error());
    instance.release();
    return 1;
  }
  (*app)->ReleaseInstance = instance.release;
  (*app)->Arguments = args;
  (*app)->HandleStartupTicket(ticket);
  auto [ctx, stop_signals] = platform::NotifyStopContext(Context::Background());
  auto started = (*app)->StartBackground(ctx);
  if (!started) {
    Logf("connector: {}", started.error());
    stop_signals();
    // The app was given a copy of this callback, so the local one is still usable on this path.
    instance.release();
    return 1;
  }
  auto [address, stop_background] = *started;
  Logf("connector (headless): running. Config page: {}", address);
  (void)ctx.Wait();
  Logf("connector: shutting down");
  (*app)->Shutdown();
  stop_background();
  stop_signals();
  // Comes last, so the lock is still held while the app and its background work stop.
  if ((*app)->ReleaseInstance) (*app)->ReleaseInstance();
  return 0;
}

}  // namespace
}  // namespace korvane::app

int main(int argc, char** argv) { return korvane::app::Main(argc, argv); }
