/*
 * Checks the Windows side of the platform layer: folders and names, stop events, memory figures
 * and regions, loopback addresses and terminal detection. Where the system has a second way to
 * give an answer, such as an environment variable or the console's own record, the result is
 * compared with that. Stop events are run by a child program on a hidden console of its own, which
 * reports through a file and its exit code. The memory tests measure against a figure taken at
 * their start and allow a few megabytes of drift.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/windows/wide.h"
#include "platform/addresses.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "platform/windows/command_line.h"
#include "platform/windows/test_child.h"
#include "testing/temp_dir.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using korvane::windows_detail::Widen;

TEST(PathsTest, ConfigDirIsTheRoamingApplicationDataFolder) {
  auto config = UserConfigDir();
  ASSERT_TRUE(config) << config.error().text();
  // The system sets APPDATA to the same folder for every program it starts.
  const char* appdata = getenv("APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(*config, fs::path(appdata));
  EXPECT_TRUE(config->is_absolute());

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // The file name of the test program itself, so renaming the program means changing it here.
  EXPECT_EQ(exe->filename(), "korvane_platform_test.exe");
  EXPECT_TRUE(fs::exists(*exe));

  auto host = HostName();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('.'), std::string::npos) << *host;
}

// The child program, started on a console of its own and its output in a
// file: a console event sent there reaches no other program.
struct ConsoleRun {
  // Stays 0, with the output empty, when the child could not be started; the failure is then
  // already recorded.
  DWORD exit_code = 0;
  std::string output;
};
// Runs the child to its end and returns what it wrote to both standard streams. `flags` are added
// to CREATE_NEW_CONSOLE. A child that cannot start or hangs fails the test without ending it, so
// the caller still gets a result.
ConsoleRun RunOnNewConsole(const std::vector<std::string>& args, DWORD flags) {
  testing::TempDir dir;
  const fs::path out_path = dir.path() / "out.txt";
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  const HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  std::wstring line;
  windows_detail::AppendArgument(line, TestChildProgram().native(), true);
  for (const std::string& arg : args) {
    windows_detail::AppendArgument(line, Widen(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The handles and the hidden window count only with these two flags set.
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  ConsoleRun run;
  if (!CreateProcessW(TestChildProgram().c_str(), line.data(), nullptr, nullptr,
                      TRUE, CREATE_NEW_CONSOLE | flags, nullptr, nullptr,
                      &startup, &info)) {
    ADD_FAILURE() << "start: "
                  << korvane::windows_detail::ErrorText(GetLastError());
    CloseHandle(out);
    return run;
  }
  // The child has its own inherited copy. Ours is closed on both paths, because a file opened
  // without FILE_SHARE_DELETE cannot be deleted while the handle is open.
  CloseHandle(out);
  CloseHandle(info.hThread);
  if (WaitForSingleObject(info.hProcess, 30000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "still running after 30 s";
    // TerminateProcess only begins the ending; the second wait makes sure the exit code read below
    // is final and not STILL_ACTIVE.
    TerminateProcess(info.hProcess, 99);
    WaitForSingleObject(info.hProcess, INFINITE);
  }
  GetExitCodeProcess(info.hProcess, &run.exit_code);
  CloseHandle(info.hProcess);
  run.output = ReadFile(out_path).value_or("");
  return run;
}

// wine's ntdll exports this extra function, and that of Windows does not.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version");
}

// A console event cancels the context; once the watch is stopped, the
// system's own handling ends the program again (with STATUS_CONTROL_C_EXIT;
// wine's with 0).
void ExpectStopsOnConsoleEvent(const char* event, DWORD flags) {
  const ConsoleRun run = RunOnNewConsole({"watch-stop", event}, flags);
  EXPECT_EQ(run.output, "watching\nstopped\n");
  // Under wine only a zero exit is let through; another code is still compared below.
  if (UnderWine() && run.exit_code == 0) return;
  EXPECT_EQ(run.exit_code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

TEST(SignalsTest, CtrlCCancelsAndStopRestoresTheDefault) {
  ExpectStopsOnConsoleEvent("c", 0);
}

TEST(SignalsTest, CtrlBreakCancelsAndStopRestoresTheDefault) {
  if (UnderWine())
    GTEST_SKIP()
        << "wine does not send Ctrl+Break (GenerateConsoleCtrlEvent fails)";
  // Ctrl+Break goes to a process group (Ctrl+C is off in a new one).
  ExpectStopsOnConsoleEvent("break", CREATE_NEW_PROCESS_GROUP);
}

TEST(MemoryTest, HeapFollowsAllocations) {
  EXPECT_GT(ResidentBytes(), 0);
  EXPECT_GE(PeakResidentBytes(), ResidentBytes());
  EXPECT_FALSE(ResetPeakResident());
  const int64_t before = HeapInUseBytes();
  // A block this large is taken straight from the system by the Windows heap, so freeing it lowers
  // the committed total at once. Writing one byte is enough, since committed pages count
  // untouched.
  auto* block = new char[8 << 20];
  block[0] = 1;
  EXPECT_GE(HeapInUseBytes() - before, 8 << 20);
  delete[] block;
  EXPECT_LT(HeapInUseBytes() - before, 4 << 20);
}

// A region keeps what was written through growing (past the address space
// it reserved, which moves it), shrinking and moving, and is counted in the
// heap while it lives. Only a few pages are ever written.
TEST(MemoryTest, RegionKeepsItsContents) {
  const int64_t heap_before = HeapInUseBytes();
  Region region;
  // 100 bytes become one whole page, commonly 4096 bytes, inside the minimum reservation of 64
  // MiB. The 10 MiB asked for later still fit there and are committed in place.
  ASSERT_TRUE(region.Resize(100));
  ASSERT_NE(region.data(), nullptr);
  ASSERT_GE(region.size(), 100u);
  // Asks for the base address on each call, since growing may move the region and leave an older
  // pointer dangling.
  auto at = [&](size_t off) -> char& {
    return static_cast<char*>(region.data())[off];
  };
  at(0) = 'a';
  at(region.size() - 1) = 'b';
  const size_t first_end = region.size() - 1;

  ASSERT_TRUE(region.Resize(10u << 20));
  region.Prepare(5u << 20, (5u << 20) + 100);  // A hint; may be refused.
  at(5u << 20) = 'c';
  const void* before_move = region.data();
  // Reserves 4 * 300 = 1200 MiB and copies the 10 MiB over before the old range is freed, so the
  // two addresses cannot be equal. The old pointer is only compared, not read.
  ASSERT_TRUE(region.Resize(300u << 20));  // Beyond the first reservation.
  EXPECT_NE(region.data(), before_move);
  at((300u << 20) - 1) = 'd';
  EXPECT_EQ(at(0), 'a');
  EXPECT_EQ(at(first_end), 'b');
  EXPECT_EQ(at(5u << 20), 'c');
  // Committed pages count whether written or not.
  EXPECT_NEAR(static_cast<double>(HeapInUseBytes() - heap_before),
              static_cast<double>(300 << 20), 4 << 20);

  // The one byte more rounds up to a further page, the one holding 'c'. At exactly 5 MiB that page
  // would be given back and reading it would fault.
  ASSERT_TRUE(region.Resize((5u << 20) + 1));
  EXPECT_EQ(at(5u << 20), 'c');
  EXPECT_NEAR(static_cast<double>(HeapInUseBytes() - heap_before),
              static_cast<double>(5 << 20), 4 << 20);
  Region moved = std::move(region);
  EXPECT_EQ(region.data(), nullptr);
  // `at` still refers to the emptied `region`, so the contents are read through `moved`.
  EXPECT_EQ(static_cast<char*>(moved.data())[0], 'a');
  ASSERT_TRUE(moved.Resize(0));
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_NEAR(static_cast<double>(HeapInUseBytes() - heap_before), 0, 4 << 20);
  // Above the limit of SIZE_MAX / 8, so it is refused before the size is rounded or memory is
  // asked for.
  EXPECT_FALSE(moved.Resize(SIZE_MAX / 2));
}

TEST(AddressesTest, LoopbackAddresses) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.2", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackAddress(c.host), c.loopback);
  }
}

TEST(TerminalTest, TellsAConsoleAndItsWidthFromAFileOrAPipe) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsTerminal(file));
  EXPECT_EQ(TerminalColumns(file), 0);
  fclose(file);
  int ends[2];
  ASSERT_EQ(_pipe(ends, 256, _O_BINARY), 0);
  // The stream takes over the write end, so fclose closes it and only the read end is closed by
  // hand.
  FILE* pipe_end = _fdopen(ends[1], "w");
  EXPECT_FALSE(IsTerminal(pipe_end));
  EXPECT_EQ(TerminalColumns(pipe_end), 0);
  fclose(pipe_end);
  _close(ends[0]);

  // The console window this program was started in, if any.
  const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE ||
      !GetConsoleScreenBufferInfo(screen, &info)) {
    if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
    GTEST_SKIP() << "not started in a console window";
  }
  // From here the descriptor owns the handle and then the stream owns the descriptor, so the one
  // fclose ends all three.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(screen), 0);
  ASSERT_GE(fd, 0);
  FILE* console = _fdopen(fd, "w");
  EXPECT_TRUE(IsTerminal(console));
  // Both edges are inside the window: Left 0 and Right 119 make 120 columns.
  EXPECT_EQ(TerminalColumns(console),
            info.srWindow.Right - info.srWindow.Left + 1);
  EXPECT_GT(TerminalColumns(console), 0);
  fclose(console);
}

}  // namespace
}  // namespace korvane::platform
