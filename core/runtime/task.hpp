#pragma once
// Tasks: a function run on a pool, with a handle to await its result and to cancel it.
//
//   auto upload = tn::runtime::spawn([=](std::stop_token stop) { return upload_file(..., stop); });
//   upload.abort();                       // asks the task to stop: its stop_token is triggered
//   auto result = upload.join();          // std::expected<Outcome, TaskError>
//
//   tn::runtime::TaskSet<Reply> batches;  // gives tasks back in the order they end
//   batches.spawn([=](std::stop_token stop) { return complete_batch(..., stop); });
//   if (auto ended = batches.join_next_until(sleeper, sleeper.now() + 250ms)) { ... }
//
// Cancelling is cooperative: the task sees its stop_token and returns what it returns. A task
// aborted before it began never runs and ends with TaskError::Kind::Cancelled. An exception that
// escapes a task is reported as an unexpected failure and ends the task with Kind::Failed; the
// process goes on. Dropping a Task handle does not cancel the task; dropping a TaskSet does.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/runtime/clock.hpp"
#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread_pool.hpp"
#include "core/runtime/wait.hpp"

namespace tn::runtime {

using TaskId = std::uint64_t;

struct TaskError {
  enum class Kind {
    Cancelled,  // aborted before it began
    Failed,     // an exception escaped it; `text` is its text
  };
  Kind kind;
  std::string text;
};

namespace detail {

inline TaskId next_task_id() {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
struct TaskState {
  explicit TaskState(std::function<void(TaskId)> ended) : id(next_task_id()), on_end(std::move(ended)) {}

  void finish(std::expected<T, TaskError> r) {
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
      done = true;
      waitable.notify_all();
    }
    if (on_end) on_end(id);
  }

  const TaskId id;
  std::function<void(TaskId)> on_end;  // set before the task starts, then only read
  std::stop_source stop;
  std::mutex mutex;
  Waitable waitable;
  bool done = false;
  std::optional<std::expected<T, TaskError>> result;
};

template <class F>
struct TaskResult {
  using type = std::invoke_result_t<F>;
};
template <class F>
requires std::invocable<F, std::stop_token>
struct TaskResult<F> {
  using type = std::invoke_result_t<F, std::stop_token>;
};

}  // namespace detail

template <class F>
using task_result_t = typename detail::TaskResult<std::decay_t<F>>::type;

template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  TaskId id() const { return state_->id; }

  // Asks the task to stop. A task that has ended is not affected.
  void abort() { state_->stop.request_stop(); }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Waits until the task has ended (its result is then ready for join); Stopped when `stop` asked.
  std::expected<void, WaitError> wait(std::stop_token stop = {}) {
    return wait_impl(std::move(stop), nullptr, Clock::time_point::max());
  }
  // The same, also ending with TimedOut when the sleeper's clock reaches the deadline.
  std::expected<void, WaitError> wait_until(Sleeper& sleeper, Clock::time_point deadline, std::stop_token stop = {}) {
    return wait_impl(std::move(stop), &sleeper, deadline);
  }

  // Waits for the end of the task and takes its result. Call it once.
  std::expected<T, TaskError> join() {
    std::unique_lock lock(state_->mutex);
    state_->waitable.wait(lock, [this] { return state_->done; }, {});
    if (!state_->result) return std::unexpected(TaskError{TaskError::Kind::Failed, "result already taken"});
    auto r = std::move(*state_->result);
    state_->result.reset();
    return r;
  }

 private:
  std::expected<void, WaitError> wait_impl(std::stop_token stop, Sleeper* sleeper, Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    auto r = state_->waitable.wait(
        lock, [this] { return state_->done; }, std::move(stop), sleeper, deadline);
    if (r == detail::Waitable::Result::Ready) return {};
    return std::unexpected(detail::to_wait_error(r));
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <class F>
Task<task_result_t<F>> spawn_with(ThreadPool& pool, F&& f, std::function<void(TaskId)> on_end) {
  using T = task_result_t<F>;
  auto state = std::make_shared<TaskState<T>>(std::move(on_end));
  pool.submit([state, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
    std::optional<std::expected<T, TaskError>> r;
    if (state->stop.stop_requested()) {
      (void)std::decay_t<F>(std::move(fn));  // drop its captures now
      r.emplace(std::unexpected(TaskError{TaskError::Kind::Cancelled, "cancelled"}));
    } else {
      try {
        // The body goes out of scope before the end is announced, so that what it holds
        // (a permit, a channel end) is given back before anyone sees the task as ended.
        auto body = std::move(fn);
        auto call = [&] {
          if constexpr (std::invocable<decltype(body)&, std::stop_token>) {
            return body(state->stop.get_token());
          } else {
            return body();
          }
        };
        if constexpr (std::is_void_v<T>) {
          call();
          r.emplace();
        } else {
          r.emplace(call());
        }
      } catch (...) {
        auto text = current_exception_text();
        report_unexpected_failure(text);
        r.emplace(std::unexpected(TaskError{TaskError::Kind::Failed, std::move(text)}));
      }
    }
    state->finish(std::move(*r));
  });
  return Task<T>(std::move(state));
}

}  // namespace detail

// Starts f on the worker pool. f takes a std::stop_token (its cancellation) or nothing.
template <class F>
Task<task_result_t<F>> spawn(F&& f) {
  return detail::spawn_with(worker_pool(), std::forward<F>(f), {});
}

// Starts f on the blocking pool.
template <class F>
Task<task_result_t<F>> spawn_blocking(F&& f) {
  return detail::spawn_with(blocking_pool(), std::forward<F>(f), {});
}

// Starts f on the given pool.
template <class F>
Task<task_result_t<F>> spawn_on(ThreadPool& pool, F&& f) {
  return detail::spawn_with(pool, std::forward<F>(f), {});
}

// Runs f on the worker pool after `delay` on the sleeper, unless aborted first (then f never runs
// and the task ends with its value-less result).
template <class F>
Task<void> run_after(Sleeper& sleeper, Clock::duration delay, F&& f) {
  return spawn([&sleeper, delay, fn = std::decay_t<F>(std::forward<F>(f))](std::stop_token stop) mutable {
    if (sleeper.sleep_for(delay, stop)) fn();
  });
}

template <class T>
struct Finished {
  TaskId id;
  std::expected<T, TaskError> result;
};

// A set of tasks that gives each one back as it ends, in the order they end. Owned by one thread;
// the tasks themselves run anywhere. Destroying the set aborts the tasks still in it.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(ThreadPool& pool = worker_pool()) : pool_(&pool), inbox_(std::make_shared<Inbox>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  template <class F>
  requires std::same_as<task_result_t<F>, T> TaskId spawn(F&& f) {
    std::weak_ptr<Inbox> inbox = inbox_;
    auto task = detail::spawn_with(*pool_, std::forward<F>(f), [inbox](TaskId id) {
      if (auto box = inbox.lock()) {
        std::lock_guard lock(box->mutex);
        box->ended.push_back(id);
        box->waitable.notify_all();
      }
    });
    const TaskId id = task.id();
    tasks_.emplace(id, std::move(task));
    return id;
  }

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  bool contains(TaskId id) const { return tasks_.contains(id); }

  void abort_all() {
    for (auto& [id, task] : tasks_) task.abort();
  }

  // The next ended task without waiting: Empty when none has ended (or the set is empty).
  std::expected<Finished<T>, WaitError> try_join_next() { return next(std::stop_token{}, nullptr, {}, false); }

  // Waits for the next task to end: Empty when the set holds no task, Stopped when `stop` asked.
  std::expected<Finished<T>, WaitError> join_next(std::stop_token stop = {}) {
    return next(std::move(stop), nullptr, Clock::time_point::max(), true);
  }

  // The same, also ending with TimedOut when the sleeper's clock reaches the deadline.
  std::expected<Finished<T>, WaitError> join_next_until(Sleeper& sleeper, Clock::time_point deadline,
                                                        std::stop_token stop = {}) {
    return next(std::move(stop), &sleeper, deadline, true);
  }

 private:
  struct Inbox {
    std::mutex mutex;
    detail::Waitable waitable;
    std::deque<TaskId> ended;
  };

  std::expected<Finished<T>, WaitError> next(std::stop_token stop, Sleeper* sleeper, Clock::time_point deadline,
                                             bool block) {
    if (tasks_.empty()) return std::unexpected(WaitError::Empty);
    TaskId id;
    {
      std::unique_lock lock(inbox_->mutex);
      if (block) {
        auto r = inbox_->waitable.wait(
            lock, [this] { return !inbox_->ended.empty(); }, std::move(stop), sleeper, deadline);
        if (r != detail::Waitable::Result::Ready) return std::unexpected(detail::to_wait_error(r));
      } else if (inbox_->ended.empty()) {
        return std::unexpected(WaitError::Empty);
      }
      id = inbox_->ended.front();
      inbox_->ended.pop_front();
    }
    auto node = tasks_.extract(id);
    return Finished<T>{id, node.mapped().join()};
  }

  ThreadPool* pool_;
  std::shared_ptr<Inbox> inbox_;
  std::unordered_map<TaskId, Task<T>> tasks_;
};

}  // namespace tn::runtime
