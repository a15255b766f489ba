/*
 * Turns queued log lines into appends to one file per UTC day, written by a single detached
 * thread. `open` builds the `Shared` state, runs retention, opens today's file and starts the
 * writer. `write_line` queues under the mutex and counts each line as accepted or dropped. The
 * writer takes the whole queue at once, writes it with the lock released, then adds the batch to
 * `written`. `flush` waits for `written` to catch up, and `close` waits for `ended`; the thread
 * keeps its own `shared_ptr`, so the state outlives a `DailyLog` that gives up waiting.
 */
#include "core/log/daily_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread.hpp"
#include "core/runtime/try.hpp"

namespace tn::log {
namespace {

using SysClock = std::chrono::system_clock;

// `O_APPEND` puts every write at the file's end, so reopening a day's file never overwrites it;
// the error reads "path: system text".
std::expected<int, std::string> open_append(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  return fd;
}

// Write failures are ignored: there is nowhere left to report them.
void write_all(int fd, std::string_view bytes) {
  // A short write goes on from the bytes not yet written, and an interrupted call is retried; a
  // zero or failed write gives up on the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The system clock's epoch falls on a UTC midnight, so flooring to days gives the day's start:
// 2026-12-12T15:30Z gives 2026-12-13T00:00Z.
SysClock::time_point next_day_start(SysClock::time_point now) {
  return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
}

}  // namespace

struct DailyLog::Shared {
  std::filesystem::path folder;
  DailyLogOptions options;

  std::mutex mutex;
  std::condition_variable wake;      // the writer: lines queued, or close asked
  std::condition_variable progress;  // flush and close: lines written, or the writer ended
  std::deque<std::string> queue;
  // `accepted` and `written` only grow; `flush` waits until `written` reaches the `accepted` it
  // saw on entry.
  std::uint64_t accepted = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  bool closing = false;
  bool ended = false;
  bool writer_waiting = false;  // a wake-up costs a system call: only when the writer sleeps
  std::filesystem::path current;

  // Touched by the writer thread only (and by open() before it starts).
  int fd = -1;
  SysClock::time_point day_ends;

  // `day_ends` moves on before the open, so a file that cannot be opened is tried once per day,
  // not once per line. The old descriptor is closed only after the new one opens, and `current` is
  // set under the mutex because `current_file` reads it from other threads.
  void change_day(SysClock::time_point now) {
    day_ends = next_day_start(now);
    prune_daily_files(folder, options.keep_files, options.creation_time);
    const auto path = folder / daily_file_name(now);
    auto opened = open_append(path);
    if (!opened) return;  // keep writing into the file we have
    ::close(fd);
    fd = *opened;
    std::lock_guard lock(mutex);
    current = path;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      writer_waiting = true;
      // `writer_waiting` is set before the wait and cleared after it, so `write_line` signals only
      // a sleeping writer.
      wake.wait(lock, [this] { return !queue.empty() || closing; });
      writer_waiting = false;
      // An empty queue here means `closing` was set; queued lines are written first, and no new
      // ones arrive once closing.
      if (queue.empty()) break;
      std::deque<std::string> batch;
      // The swap empties the queue in one step, so callers can keep queuing while this batch is
      // written.
      batch.swap(queue);
      lock.unlock();
      std::string buffer;
      for (const auto& line : batch) {
        const auto now = options.now();
        // The buffer is written before the change, so lines of the old day stay in the old file.
        if (now >= day_ends) {
          write_all(fd, buffer);
          buffer.clear();
          change_day(now);
        }
        buffer += line;
        // Holds at most about 1 MiB (1 << 20 bytes) before writing.
        if (buffer.size() >= (1u << 20)) {
          write_all(fd, buffer);
          buffer.clear();
        }
      }
      write_all(fd, buffer);
      lock.lock();
      // Counted only after the batch is written, so `flush` returns once those lines are in the
      // file.
      written += batch.size();
      progress.notify_all();
    }
    ::close(fd);
    fd = -1;
    ended = true;
    progress.notify_all();
  }
};

std::string daily_file_name(SysClock::time_point time) {
  const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(time));
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", kFilePrefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), kFileSuffix);
}

std::expected<std::shared_ptr<DailyLog>, std::string> DailyLog::open(const std::filesystem::path& folder,
                                                                     DailyLogOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->folder = folder;
  shared->options = std::move(options);
  const auto now = shared->options.now();
  prune_daily_files(folder, shared->options.keep_files, shared->options.creation_time);
  const auto path = folder / daily_file_name(now);
  shared->fd = TN_TRY(open_append(path));
  shared->day_ends = next_day_start(now);
  shared->current = path;
  // The lambda holds `shared`, so the state lives as long as the thread. If `run` fails, the file
  // is closed and `ended` is set here, so waiters stop.
  auto writer = runtime::Thread::start("tn-log-writer", 0, [shared](std::stop_token) {
    if (!runtime::run_guarded([&] { shared->run(); })) {
      // The failure has been reported; let close() and flush() stop waiting for this writer.
      ::close(shared->fd);
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
      shared->progress.notify_all();
    }
  });
  if (!writer) {
    ::close(shared->fd);
    return std::unexpected(fmt::format("cannot start the log writer: {}", writer.error().message()));
  }
  // A writer stuck on the disk is left behind at the end (see close()).
  writer->detach();
  // `new` is needed because the constructor is private.
  return std::shared_ptr<DailyLog>(new DailyLog(std::move(shared)));
}

DailyLog::~DailyLog() { close(kCloseWait); }

void DailyLog::write_line(std::string line) {
  std::lock_guard lock(shared_->mutex);
  // A line is dropped when closing, after the writer ended, or when the queue holds
  // `queue_capacity` lines already.
  if (shared_->closing || shared_->ended || shared_->queue.size() >= shared_->options.queue_capacity) {
    ++shared_->dropped;
    return;
  }
  shared_->queue.push_back(std::move(line));
  ++shared_->accepted;
  if (shared_->writer_waiting) shared_->wake.notify_one();
}

bool DailyLog::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  const auto target = shared_->accepted;
  // `ended` also ends the wait, but the result is true only when `written` reached the target; a
  // timeout or a writer that ended short gives false.
  return shared_->progress.wait_for(lock, limit, [&] { return shared_->written >= target || shared_->ended; }) &&
         shared_->written >= target;
}

void DailyLog::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  // A second `close` only waits again; the writer is signalled once.
  if (!shared_->closing) {
    shared_->closing = true;
    shared_->wake.notify_one();
  }
  // A writer stuck on the disk is left behind rather than holding up the program's end.
  shared_->progress.wait_for(lock, limit, [&] { return shared_->ended; });
}

std::uint64_t DailyLog::dropped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->dropped;
}

std::filesystem::path DailyLog::current_file() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->current;
}

}  // namespace tn::log
