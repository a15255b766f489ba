#include "core/usb/part_settler.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/runtime/failure_hook.hpp"

namespace tn::usb {
namespace {
UsbError broken() { return UsbError::gone(std::make_error_code(std::errc::io_error)); }
}  // namespace

PartSettler::PartSettler(FileOps& files, Settled settled) : files_(&files), settled_(std::move(settled)) {
  threads_.reserve(kFlushers + 1);
  for (std::size_t n = 0; n < kFlushers; ++n) threads_.emplace_back([this] { flush_loop(); });
  threads_.emplace_back([this] { settle_loop(); });
}

PartSettler::~PartSettler() { finish(); }

bool PartSettler::add(PartToSettle file) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return entries_.size() < kWaiting || failure_; });
  if (failure_ || closing_) {
    lock.unlock();
    files_->close(file.part.fd);
    files_->remove(file.part.path);
    return false;
  }
  auto entry = std::make_unique<Entry>();
  entry->file = std::move(file);
  entry->index = added_++;
  entries_.push_back(std::move(entry));
  changed_.notify_all();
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
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  std::lock_guard lock(mutex_);
  return failure_;
}

void PartSettler::fail(const UsbError& error) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = error;
  changed_.notify_all();
}

void PartSettler::flush_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    Entry* next = nullptr;
    changed_.wait(lock, [&] {
      const auto untaken = std::find_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->taken; });
      next = untaken == entries_.end() ? nullptr : untaken->get();
      return next || closing_;
    });
    if (!next) return;
    next->taken = true;
    const bool abandon = failure_.has_value();
    lock.unlock();
    std::expected<void, UsbError> result;
    try {
      if (abandon) {
        // A file before it failed: the load ends without it.
        files_->close(next->file.part.fd);
        files_->remove(next->file.part.path);
        result = std::unexpected(UsbError::of(UsbError::Kind::stopped));
      } else {
        result = settle_part(next->file.part, *files_);
      }
    } catch (...) {
      runtime::report_unexpected_failure(runtime::current_exception_text());
      result = std::unexpected(broken());
    }
    lock.lock();
    next->abandoned = abandon;
    next->result = std::move(result);
    next->flushed = true;
    changed_.notify_all();
  }
}

void PartSettler::settle_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock,
                  [&] { return (!entries_.empty() && entries_.front()->flushed) || (closing_ && entries_.empty()); });
    if (entries_.empty()) return;
    // Every file flushed in a row at the front goes at once, so that their folders are flushed
    // once for all of them.
    std::vector<std::unique_ptr<Entry>> batch;
    while (!entries_.empty() && entries_.front()->flushed) {
      batch.push_back(std::move(entries_.front()));
      entries_.pop_front();
    }
    changed_.notify_all();
    lock.unlock();
    try {
      settle(batch);
    } catch (...) {
      runtime::report_unexpected_failure(runtime::current_exception_text());
      fail(broken());
    }
    lock.lock();
  }
}

void PartSettler::settle(std::vector<std::unique_ptr<Entry>>& batch) {
  std::optional<UsbError> error;
  {
    std::lock_guard lock(mutex_);
    error = failure_;
  }
  const bool failed_before = error.has_value();
  std::vector<const Entry*> renamed;
  for (const auto& entry : batch) {
    const WrittenPart& part = entry->file.part;
    if (error) {
      // Past the failing file: none of these was reported, so none is left behind.
      if (!entry->abandoned) files_->remove(part.path);
      continue;
    }
    if (!entry->result) {
      error = entry->result.error();
      continue;
    }
    if (auto failed = files_->rename(part.path, entry->file.target)) {
      error = UsbError::gone(failed);
      continue;
    }
    renamed.push_back(entry.get());
  }
  if (failed_before) return;
  // The new names are durable once their folders are flushed: each folder once for the batch.
  std::vector<const std::filesystem::path*> folders;
  for (const Entry* entry : renamed) {
    for (const auto& folder : entry->file.folders) {
      if (std::none_of(folders.begin(), folders.end(), [&](const auto* f) { return *f == folder; })) {
        folders.push_back(&folder);
      }
    }
  }
  for (const auto* folder : folders) {
    if (auto failed = files_->flush_folder(*folder)) {
      // It concerns files before the one that failed, if any.
      error = UsbError::gone(failed);
      renamed.clear();
      break;
    }
  }
  for (const Entry* entry : renamed) settled_(entry->index);
  if (error) fail(*error);
}

}  // namespace tn::usb
