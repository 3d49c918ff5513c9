#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;  // Constant after creation.
  const Sentinel* err = nullptr;              // Guarded by mu.
  std::map<uint64_t, std::function<void()>> callbacks;  // Guarded by mu.
  uint64_t next_id = 0;                                 // Guarded by mu.
};

namespace {

// Ends `s` with `kind` unless it has ended already, then runs its callbacks
// (children's cancels among them) outside the lock.
void End(const std::shared_ptr<Context::State>& s, const Sentinel& kind) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err != nullptr) return;
    const bool expired = s->deadline && Context::Clock::now() >= *s->deadline;
    s->err = expired ? &kDeadlineExceeded : &kind;
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

// Deadlines are enforced lazily by readers and, for AfterFunc and children,
// by one watcher thread that wakes at the earliest pending deadline.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // Never destroyed.
    return *w;
  }

  void Watch(const std::shared_ptr<Context::State>& s,
             Context::Clock::time_point at) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(at, s);
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second;
      pending_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) End(s, kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>>
      pending_;
};

// REQUIRES: s->mu held.
const Sentinel* ErrLocked(Context::State& s) {
  // A passed deadline counts at once; the watcher records it and runs the
  // callbacks shortly after.
  if (s.err == nullptr && s.deadline && Context::Clock::now() >= *s.deadline) {
    return &kDeadlineExceeded;
  }
  return s.err;
}

}  // namespace

Context Context::Background() {
  static const auto* root = new std::shared_ptr<State>(new State());
  return Context(*root);
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (const Sentinel* e = ErrLocked(*state_)) return Error(*e);
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

Status Context::Sleep(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (const Sentinel* e = ErrLocked(*state_)) return Error(*e);
    auto wake = until;
    if (state_->deadline) wake = std::min(wake, *state_->deadline);
    if (Clock::now() >= until) return {};
    state_->cv.wait_until(lock, wake);
  }
}

Error Context::Wait() const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (const Sentinel* e = ErrLocked(*state_)) return Error(*e);
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

bool Context::WaitFor(Clock::duration d) const { return !Sleep(d).ok(); }

std::function<void()> Context::AfterFunc(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (ErrLocked(*state_) == nullptr) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> weak = state_;
      return [weak, id] {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu);
          s->callbacks.erase(id);
        }
      };
    }
  }
  fn();
  return [] {};
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, std::function<void()>> WithDeadline(
    const Context& parent, Context::Clock::time_point deadline) {
  auto child = std::make_shared<Context::State>();
  child->deadline = parent.state_->deadline;
  if (deadline != Context::Clock::time_point::max() &&
      (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  std::weak_ptr<Context::State> weak = child;
  std::weak_ptr<Context::State> weak_parent = parent.state_;
  // The parent keeps only a weak link, so an abandoned child is freed. The
  // parent's kind (canceled or deadline) passes down, as in Go.
  auto unregister = parent.AfterFunc([weak, weak_parent] {
    auto s = weak.lock();
    if (!s) return;
    const Sentinel* kind = &kCanceled;
    if (auto p = weak_parent.lock()) {
      std::lock_guard lock(p->mu);
      if (const Sentinel* e = ErrLocked(*p)) kind = e;
    }
    End(s, *kind);
  });
  // A parent that ended through its deadline passes that kind on.
  if (auto perr = parent.Err(); perr && Is(*perr, kDeadlineExceeded)) {
    End(child, kDeadlineExceeded);
  }
  if (child->deadline) DeadlineWatcher::Get().Watch(child, *child->deadline);
  auto cancel = [child, unregister] {
    End(child, kCanceled);
    unregister();
  };
  return {Context(child), cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(
    const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace korvane
