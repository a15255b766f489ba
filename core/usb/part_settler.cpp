#include "core/usb/part_settler.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/runtime/failure_hook.hpp"

namespace tn::usb {
namespace {
UsbError broken() { return UsbError::gone(std::make_error_code(std::errc::io_error)); }
}  // namespace

PartSettler::PartSettler(FileOps& files, Settled settled) : files_(&files) {
  // The room is counted by the semaphore; the channel never holds more than that.
  auto [tx, rx] = runtime::channel<Queued>(kWaiting);
  queue_ = std::move(tx);
  thread_ = runtime::Thread("tn-usb-settle",
                            [&files, settled = std::move(settled), failure = failure_.get(),
                             queue = std::move(rx)]() mutable { settle_loop(files, settled, *failure, queue); });
}

PartSettler::~PartSettler() { finish(); }

void PartSettler::Failure::set(const UsbError& failed) {
  std::lock_guard lock(mutex);
  if (!error) error = failed;
}

std::optional<UsbError> PartSettler::Failure::get() const {
  std::lock_guard lock(mutex);
  return error;
}

bool PartSettler::add(PartToSettle file) {
  std::optional<runtime::Semaphore::Permit> room;
  // Waits while `kWaiting` files are unsettled; a failure meanwhile frees the room of every file
  // after it.
  if (!failed() && thread_.joinable()) {
    if (auto permit = room_.acquire()) room = std::move(*permit);
  }
  if (!room || failed()) {
    drop_part(file.part, *files_);
    return false;
  }
  Queued queued{std::move(file), std::move(*room)};
  // The settler's thread takes every file until the load lets go of the channel.
  (void)queue_.send(std::move(queued));
  return true;
}

bool PartSettler::failed() const { return failure_->get().has_value(); }

std::optional<UsbError> PartSettler::finish() {
  if (thread_.joinable()) {
    queue_.reset();
    thread_.join();
  }
  return failure_->get();
}

void PartSettler::settle_loop(FileOps& files, const Settled& settled, Failure& failure,
                              runtime::Receiver<Queued>& queue) {
  std::vector<Queued> batch;
  std::size_t taken = 0;  // files settled or cleared so far
  while (true) {
    auto next = queue.recv();
    if (!next) return;  // the load let go and nothing is left
    // Every file written meanwhile goes at once: one flush for all of them.
    batch.clear();
    batch.push_back(std::move(*next));
    while (auto more = queue.try_recv()) batch.push_back(std::move(*more));
    const std::size_t first = std::exchange(taken, taken + batch.size());
    try {
      settle(files, settled, failure, batch, first);
    } catch (...) {
      runtime::report_unexpected_failure(runtime::current_exception_text());
      failure.set(broken());
    }
    // The batch's room goes back.
    batch.clear();
  }
}

void PartSettler::settle(FileOps& files, const Settled& settled, Failure& outcome, std::vector<Queued>& batch,
                         std::size_t first) {
  std::optional<UsbError> failure = outcome.get();
  const bool failed_before = failure.has_value();
  // Files whose last chunk is still written aside are waited for, and their digests tested, before
  // anything is flushed: the batch ends at the first that fails (closed by then).
  std::size_t whole = 0;
  while (!failure && whole < batch.size()) {
    if (auto written = wait_written(batch[whole].file.part, files); !written) {
      failure = written.error();
    } else {
      ++whole;
    }
  }
  // Past the failing file: none of these was reported, so none is left behind.
  for (std::size_t n = failed_before ? 0 : whole + 1; n < batch.size(); ++n) drop_part(batch[n].file.part, files);
  std::error_code together;
  if (whole > 0) {
    std::vector<int> fds;
    fds.reserve(whole);
    for (std::size_t n = 0; n < whole; ++n) fds.push_back(batch[n].file.part.fd);
    together = files.flush_together(fds);
  }
  std::optional<UsbError> error;
  std::vector<std::size_t> renamed;
  for (std::size_t n = 0; n < whole; ++n) {
    const WrittenPart& part = batch[n].file.part;
    if (error) {
      drop_part(part, files);
      continue;
    }
    // A batch that could not be flushed as one is flushed file by file, to find the file at fault
    // and keep those before it.
    auto closed = together ? settle_part(part, files) : close_flushed_part(part, files);
    if (!closed) {
      error = closed.error();
      continue;
    }
    if (auto named = take_name(files, part.place, batch[n].file.target); !named) {
      error = named.error();
      continue;
    }
    renamed.push_back(n);
  }
  // A file that failed here comes before the one whose wait failed.
  if (!error) error = failure;
  if (failed_before) return;
  // The new names are durable once their folders are flushed: each folder once for the batch.
  std::vector<const DriveFolder*> folders;
  for (const std::size_t n : renamed) {
    for (const auto& folder : batch[n].file.folders) {
      if (std::none_of(folders.begin(), folders.end(), [&](const auto* f) { return f->where() == folder->where(); })) {
        folders.push_back(folder.get());
      }
    }
  }
  for (const auto* folder : folders) {
    if (auto failed = files.flush_folder(folder->fd())) {
      // It concerns files before the one that failed, if any.
      error = UsbError::gone(failed);
      renamed.clear();
      break;
    }
  }
  for (const std::size_t n : renamed) settled(first + n);
  if (error) outcome.set(*error);
}

}  // namespace tn::usb
