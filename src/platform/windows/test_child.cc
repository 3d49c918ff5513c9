// A small program the Windows platform tests start, to see this library
// from another process: what arguments and handles a started program gets,
// whether the single-instance lock is taken, and how a program is stopped.
//   test_child args A B ...       each argument, in UTF-8, on a line
//   test_child output             "out" on stdout, "err" on stderr; exit 3
//   test_child sleep MS           "started", then sleeps
//   test_child spawn-sleep MS     starts "sleep MS" detached from nothing,
//                                 prints its process id, then sleeps
//   test_child whereami FILE      after 0.3 s writes its folder and
//                                 whether it has standard handles to FILE
//   test_child instance MS        "may run" or "taken"; holds what it took
//                                 for MS
//   test_child watch-stop EVENT   prints "watching", sends EVENT ("c",
//                                 "break"; "wait": none) to its console,
//                                 then "stopped" when a stop request
//                                 arrives within 20 s; then sends EVENT
//                                 again, to the system's own handling
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/windows/wide.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace {

using korvane::windows_detail::Narrow;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& what = args[0];
  if (what == "args") {
    for (size_t i = 1; i < args.size(); ++i) Say("[" + args[i] + "]");
    return 0;
  }
  if (what == "output") {
    Say("out");
    std::fputs("err\n", stderr);
    std::fflush(stderr);
    return 3;
  }
  if (what == "sleep" && args.size() == 2) {
    Say("started");
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  if (what == "spawn-sleep" && args.size() == 2) {
    auto self = korvane::platform::ExecutablePath();
    if (!self) return 4;
    std::wstring line = L"\"" + self->native() + L"\" sleep " +
                        korvane::windows_detail::Widen(args[1]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self->c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
      return 5;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    Say(std::to_string(info.dwProcessId));
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  if (what == "whereami" && args.size() == 2) {
    Sleep(300);  // Long enough for the starter to look before it is done.
    wchar_t dir[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, dir);
    const bool handles = GetStdHandle(STD_INPUT_HANDLE) != nullptr ||
                         GetStdHandle(STD_OUTPUT_HANDLE) != nullptr ||
                         GetStdHandle(STD_ERROR_HANDLE) != nullptr;
    const std::string text =
        Narrow(dir) + "\n" + (handles ? "handles" : "no handles") + "\n";
    const std::wstring file = korvane::windows_detail::Widen(args[1]);
    const HANDLE out =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 4;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
    CloseHandle(out);
    return 0;
  }
  if (what == "instance" && args.size() == 2) {
    korvane::platform::SingleInstance lock =
        korvane::platform::AcquireSingleInstance({});
    Say(lock.may_run ? "may run" : "taken");
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  if (what == "watch-stop" && args.size() == 2) {
    // "wait": for an event from elsewhere. "c": a Ctrl+C to everyone on
    // its console. "break": a Ctrl+Break to its own process group (it must
    // have been started as the first of one).
    const std::string& event = args[1];
    auto send = [&] {
      if (event == "c") return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetCurrentProcessId());
    };
    auto [ctx, stop] =
        korvane::platform::NotifyStopContext(korvane::Context::Background());
    Say("watching");
    if (event != "wait" && !send()) {
      Say("cannot send: " + korvane::windows_detail::ErrorText(GetLastError()));
      return 1;
    }
    const bool stopped = ctx.WaitFor(std::chrono::seconds(20));
    Say(stopped ? "stopped" : "not stopped");
    stop();
    if (!stopped || event == "wait") return stopped ? 0 : 1;
    // With the watch over, the system's own handling ends the program.
    send();
    Sleep(5000);
    Say("still running");
    return 5;
  }
  return 2;
}

}  // namespace

int main() {
  // Bytes out as written, without the runtime's line-end translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The arguments as the system has them, in UTF-16, rather than in the
  // code page the C runtime would convert them to.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return Run(args);
}
