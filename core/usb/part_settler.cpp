#include "core/usb/part_settler.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/runtime/failure_hook.hpp"

namespace tn::usb {
namespace {
UsbError broken() { return UsbError::gone(std::make_error_code(std::errc::io_error)); }
}  // namespace

PartSettler::PartSettler(FileOps& files, Settled settled)
    : files_(&files), settled_(std::move(settled)), thread_([this] { settle_loop(); }) {}

PartSettler::~PartSettler() { finish(); }

bool PartSettler::add(PartToSettle file) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return waiting_.size() + settling_ < kWaiting || failure_; });
  if (failure_ || closing_) {
    lock.unlock();
    drop_part(file.part, *files_);
    return false;
  }
  waiting_.push_back(std::move(file));
  work_.notify_one();
  return true;
}

bool PartSettler::failed() const {
  std::lock_guard lock(mutex_);
  return failure_.has_value();
}

std::optional<UsbError> PartSettler::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return failure_;
}

void PartSettler::fail(const UsbError& error) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = error;
  room_.notify_all();
}

void PartSettler::settle_loop() {
  std::unique_lock lock(mutex_);
  std::vector<PartToSettle> batch;
  while (true) {
    work_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    if (waiting_.empty()) return;
    // Every file written meanwhile goes at once: one flush for all of them.
    batch.clear();
    std::swap(batch, waiting_);
    settling_ = batch.size();
    const std::size_t first = std::exchange(taken_, taken_ + batch.size());
    lock.unlock();
    try {
      settle(batch, first);
    } catch (...) {
      runtime::report_unexpected_failure(runtime::current_exception_text());
      fail(broken());
    }
    lock.lock();
    settling_ = 0;
    room_.notify_all();
  }
}

void PartSettler::settle(std::vector<PartToSettle>& batch, std::size_t first) {
  std::optional<UsbError> failure;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
  }
  const bool failed_before = failure.has_value();
  // Files whose last chunk is still written aside are waited for, and their digests tested, before
  // anything is flushed: the batch ends at the first that fails (closed by then).
  std::size_t whole = 0;
  while (!failure && whole < batch.size()) {
    if (auto written = wait_written(batch[whole].part, *files_); !written) {
      failure = written.error();
    } else {
      ++whole;
    }
  }
  // Past the failing file: none of these was reported, so none is left behind.
  for (std::size_t n = failed_before ? 0 : whole + 1; n < batch.size(); ++n) drop_part(batch[n].part, *files_);
  std::error_code together;
  if (whole > 0) {
    std::vector<int> fds;
    fds.reserve(whole);
    for (std::size_t n = 0; n < whole; ++n) fds.push_back(batch[n].part.fd);
    together = files_->flush_together(fds);
  }
  std::optional<UsbError> error;
  std::vector<std::size_t> renamed;
  for (std::size_t n = 0; n < whole; ++n) {
    const WrittenPart& part = batch[n].part;
    if (error) {
      drop_part(part, *files_);
      continue;
    }
    // A batch that could not be flushed as one is flushed file by file, to find the file at fault
    // and keep those before it.
    auto closed = together ? settle_part(part, *files_) : close_flushed_part(part, *files_);
    if (!closed) {
      error = closed.error();
      continue;
    }
    if (auto named = take_name(*files_, part.place, batch[n].target); !named) {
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
    for (const auto& folder : batch[n].folders) {
      if (std::none_of(folders.begin(), folders.end(), [&](const auto* f) { return f->where() == folder->where(); })) {
        folders.push_back(folder.get());
      }
    }
  }
  for (const auto* folder : folders) {
    if (auto failed = files_->flush_folder(folder->fd())) {
      // It concerns files before the one that failed, if any.
      error = UsbError::gone(failed);
      renamed.clear();
      break;
    }
  }
  for (const std::size_t n : renamed) settled_(first + n);
  if (error) fail(*error);
}

}  // namespace tn::usb
