// Context carries cancellation and an optional deadline across API calls and
// threads, like Go's context.Context. Contexts form a tree: ending a context
// ends its children. Cheap to copy (shared state); safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/result.h"

namespace korvane {

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  // kCanceled or kDeadlineExceeded once the context has ended, else nothing.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Waits `d` or until the context ends, whichever is first. Returns the
  // context's error when it ended first.
  Status Sleep(Clock::duration d) const;
  // Blocks until the context ends; returns its error.
  Error Wait() const;
  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // has already ended). `fn` runs on the cancelling thread or on a deadline
  // watcher; it must be quick and must not block. Returns a function that
  // unregisters `fn` if it has not run yet.
  std::function<void()> AfterFunc(std::function<void()> fn) const;

  struct State;  // Internal; public for the implementation's helpers.

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context&, Clock::time_point);

  std::shared_ptr<State> state_;
};

// A child that ends when the returned cancel function is called (idempotent)
// or the parent ends. Call cancel when done to release resources.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, if earlier).
std::pair<Context, std::function<void()>> WithDeadline(
    const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(
    const Context& parent, Context::Clock::duration d);

}  // namespace korvane
