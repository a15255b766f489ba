#pragma once
// Threads that run submitted jobs. Tasks (task.hpp) run on these; most code never submits directly.
//
//   tn::runtime::worker_pool()    the tasks of the program (commands, import runs, uploads, batches)
//   tn::runtime::blocking_pool()  work that may block for long (drive actions, file system walks)
//
// Our tasks block (on the network, on channels, on each other), so a pool starts a new thread
// whenever a job arrives and no thread is idle, up to its limit; threads that stay idle for the
// keep-alive time end. Jobs beyond the limit wait in arrival order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tn::runtime {

class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads,
             std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Runs the jobs still queued, then waits for every thread to end.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. An exception escaping it is reported as an unexpected failure.
  void submit(std::move_only_function<void()> job);

  std::size_t threads() const;

 private:
  void start_thread_locked();
  void work();

  const std::string name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// The process-wide pools. They are never destroyed: the program runs no work of its own at exit.
ThreadPool& worker_pool();
ThreadPool& blocking_pool();

}  // namespace tn::runtime
