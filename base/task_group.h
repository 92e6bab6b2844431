#pragma once
// Tasks are threads that their group joins; nothing is detached, so whoever starts a task waits for
// it before the objects it uses go away.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Go starts fn on a thread of its own; threads that have finished are joined on the way.
  template <class F>
  void Go(F&& fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Task> finished;
    {
      std::lock_guard l(m_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      tasks_.push_back(Task{std::thread([f = std::forward<F>(fn), done]() mutable {
                              f();
                              done->store(true);
                            }),
                            done});
    }
    for (auto& t : finished) t.thread.join();
  }

  // Wait joins every task started so far, including those started while it waits.
  void Wait() {
    for (;;) {
      std::list<Task> take;
      {
        std::lock_guard l(m_);
        take.swap(tasks_);
      }
      if (take.empty()) return;
      for (auto& t : take)
        if (t.thread.joinable()) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::list<Task> tasks_;
};

}  // namespace base
