// Threads started for short pieces of background work. A thread that has
// ended is joined at the next Start, so they never pile up; JoinAll waits
// for the rest. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  void Start(std::function<void()> work) {
    std::lock_guard lock(mu_);
    std::erase_if(tasks_, [](Task& t) {
      if (!t.finished->load()) return false;
      t.thread.join();
      return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), finished] {
      work();
      finished->store(true);
    });
    tasks_.push_back({std::move(thread), std::move(finished)});
  }

  // Waits for every task started so far. A task must not call it.
  void JoinAll() {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (Task& t : tasks) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;  // Guarded by mu_.
};

}  // namespace korvane
