#include "core/runtime/thread_pool.hpp"

#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread.hpp"

namespace tn::runtime {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : name_(std::move(name).substr(0, 15)), max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  work_ready_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void ThreadPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Idle threads already woken for earlier jobs do not count as free for this one.
    if (queue_.size() > idle_ && threads_ < max_threads_) start_thread_locked();
  }
  // After the lock is let go, so that the woken thread does not at once wait for it.
  work_ready_.notify_one();
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ThreadPool::start_thread_locked() {
  auto thread = Thread::start(name_, 0, [this](std::stop_token) { work(); });
  if (!thread) {
    // The job stays queued for a thread that exists or comes later.
    report_unexpected_failure("cannot start a pool thread: " + thread.error().message());
    return;
  }
  thread->detach();
  ++threads_;
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool got = work_ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || closing_; });
    --idle_;
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;  // the job's captures go before the thread looks for more work
      lock.lock();
      continue;
    }
    if (!got || closing_) break;
  }
  --threads_;
  // Notified under the lock: the destructor cannot finish before this thread has let go of it.
  all_ended_.notify_all();
}

ThreadPool& worker_pool() {
  static auto* pool = new ThreadPool("tn-worker", 256);
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool("tn-blocking", 512);
  return *pool;
}

}  // namespace tn::runtime
