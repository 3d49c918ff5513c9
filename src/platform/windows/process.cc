#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/windows/wide.h"
#include "platform/windows/command_line.h"
#include "platform/windows/error_text.h"

namespace korvane::platform {
namespace {

using korvane::windows_detail::Widen;
using windows_detail::AppendArgument;
using windows_detail::PathErrorFromCode;

// Closes the handle when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring CommandLine(const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  std::wstring line;
  AppendArgument(line, program.native(), /*always=*/true);
  for (const std::string& arg : args) AppendArgument(line, Widen(arg));
  return line;
}

// An attribute list that lets the child inherit `handles` and nothing
// else, whatever other handles of this process happen to be inheritable
// (another thread may be starting a program of its own at the same time).
class InheritList {
 public:
  InheritList(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles, count * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      error_ = GetLastError();
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  // 0 when the list is ready.
  DWORD error() const { return list_ == nullptr ? ERROR_OUTOFMEMORY : error_; }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

// A job that kills every process in it when its handle closes: a program
// killed at the deadline takes the programs it started along, and nothing
// started by the program under test outlives the run.
HANDLE KillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits))) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

Result<ProcessOutcome> RunWithDeadline(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof(inherit);
  inherit.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 64 * 1024)) {
    return PathErrorFromCode("fork/exec", program, GetLastError());
  }
  OwnedHandle reader(read_end);
  OwnedHandle writer(write_end);
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  OwnedHandle null_input(CreateFileW(L"NUL", GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid()) {
    return PathErrorFromCode("fork/exec", program, GetLastError());
  }

  HANDLE handles[] = {null_input.get(), writer.get()};
  InheritList inherited(handles, 2);
  if (inherited.error() != 0) {
    return PathErrorFromCode("fork/exec", program, inherited.error());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = writer.get();
  startup.StartupInfo.hStdError = writer.get();
  startup.lpAttributeList = inherited.get();

  std::wstring command = CommandLine(program, args);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts escapes; no
  // console window of its own, since its output comes here.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW |
                          CREATE_UNICODE_ENVIRONMENT |
                          EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &info)) {
    return PathErrorFromCode("fork/exec", program, GetLastError());
  }
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);
  // Our copy of the write end goes, so the pipe ends when the program and
  // everything it started have closed theirs.
  writer.Reset();
  null_input.Reset();
  // Without a job (this process may sit in one that forbids another) only
  // the program itself can be killed.
  OwnedHandle job(KillOnCloseJob());
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) {
    job.Reset();
  }
  ResumeThread(thread.get());
  thread.Reset();

  ProcessOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    DWORD available = 0;
    // Fails once every writer has closed and the pipe is drained.
    if (!PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available,
                       nullptr)) {
      break;
    }
    if (available > 0) {
      DWORD n = 0;
      if (!::ReadFile(reader.get(), buf, std::min<DWORD>(available, sizeof buf),
                      &n, nullptr)) {
        break;
      }
      outcome.output.append(buf, n);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    // Nothing to read yet: wake for the program's end or in a little
    // while; once it has ended, what it started may still hold the pipe.
    const DWORD wait = static_cast<DWORD>(std::min<int64_t>(left.count(), 10));
    if (WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0) {
      Sleep(std::min<DWORD>(wait, 1));
    }
  }
  reader.Reset();

  if (outcome.timed_out &&
      WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
    if (job.valid()) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
    WaitForSingleObject(process.get(), INFINITE);
    outcome.exit_code = -1;
    return outcome;
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  outcome.exit_code =
      GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
  return outcome;
}

Status StartDetached(const std::filesystem::path& program,
                     const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir) {
  std::wstring command = CommandLine(program, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // No standard handles at all, rather than copies of ours that mean
  // nothing in the new process.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = nullptr;
  startup.hStdError = nullptr;
  const wchar_t* dir = working_dir.empty() ? nullptr : working_dir.c_str();
  // No console and no handles of ours; a process group of its own, so a
  // Ctrl+C meant for this one does not reach it.
  const DWORD flags =
      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION info{};
  // Out of this process's job where that is allowed, so that it outlives
  // a job that ends with this process.
  BOOL started = CreateProcessW(
      program.c_str(), command.data(), nullptr, nullptr, FALSE,
      flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, dir, &startup, &info);
  DWORD code = started ? 0 : GetLastError();
  if (!started && code == ERROR_ACCESS_DENIED) {
    started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr,
                             FALSE, flags, nullptr, dir, &startup, &info);
    code = started ? 0 : GetLastError();
  }
  if (!started) return PathErrorFromCode("fork/exec", program, code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return OkStatus();
}

}  // namespace korvane::platform
