#include "core/usb/part_maker.hpp"

#include <algorithm>
#include <utility>

#include "core/runtime/failure_hook.hpp"

namespace tn::usb {

PartMaker::PartMaker(FileOps& files, std::vector<Part> parts)
    : files_(&files), parts_(std::move(parts)), slots_(parts_.size()), thread_([this] { make_loop(); }) {}

PartMaker::~PartMaker() { finish(); }

void PartMaker::folder_made(const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.insert(folder);
  changed_.notify_all();
}

std::optional<int> PartMaker::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  reached_ = std::max(reached_, index + 1);
  changed_.notify_all();
  if (index >= slots_.size()) return std::nullopt;
  Slot& slot = slots_[index];
  changed_.wait(lock, [&] { return slot.state != State::making; });
  if (slot.state == State::made) {
    slot.state = State::taken;
    return slot.fd;
  }
  slot.state = State::skipped;
  return std::nullopt;
}

void PartMaker::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (std::size_t n = 0; n < slots_.size(); ++n) {
    Slot& slot = slots_[n];
    if (slot.state != State::made) continue;
    files_->close(slot.fd);
    files_->remove(parts_[n].path);
    slot.state = State::skipped;
  }
}

std::optional<std::size_t> PartMaker::next_to_make() const {
  const std::size_t end = std::min(slots_.size(), reached_ + kAhead);
  for (std::size_t n = reached_; n < end; ++n) {
    if (slots_[n].state == State::none && !parts_[n].path.empty() && folders_.contains(parts_[n].folder)) return n;
  }
  return std::nullopt;
}

void PartMaker::make_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    std::optional<std::size_t> next;
    changed_.wait(lock, [&] { return closing_ || (next = next_to_make()); });
    if (closing_) return;
    Slot& slot = slots_[*next];
    slot.state = State::making;
    const std::filesystem::path path = parts_[*next].path;
    lock.unlock();
    std::optional<int> fd;
    runtime::run_guarded([&] {
      if (auto made = files_->create_new(path)) fd = *made;
    });
    lock.lock();
    // A part that could not be made here is made by the load, which then reports its failure.
    slot.state = fd ? State::made : State::skipped;
    if (fd) slot.fd = *fd;
    changed_.notify_all();
  }
}

}  // namespace tn::usb
