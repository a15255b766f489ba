#include "core/usb/part_maker.hpp"

#include <algorithm>
#include <utility>

#include "core/runtime/failure_hook.hpp"

namespace tn::usb {

PartMaker::PartMaker(FileOps& files, Folder root, std::vector<Part> parts)
    : files_(&files), root_(std::move(root)), parts_(std::move(parts)), slots_(parts_.size()), thread_([this] {
        make_loop();
      }) {}

PartMaker::~PartMaker() { finish(); }

void PartMaker::folder_made(const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.insert(folder);
  changed_.notify_all();
}

std::optional<PartMaker::Made> PartMaker::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  reached_ = std::max(reached_, index + 1);
  changed_.notify_all();
  if (index >= slots_.size()) return std::nullopt;
  Slot& slot = slots_[index];
  changed_.wait(lock, [&] { return slot.state != State::making; });
  if (slot.state == State::made) {
    slot.state = State::taken;
    return std::exchange(slot.made, {});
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
  last_folder_.reset();
  for (std::size_t n = 0; n < slots_.size(); ++n) {
    Slot& slot = slots_[n];
    if (slot.state != State::made) continue;
    files_->close(slot.made.fd);
    files_->remove(slot.made.folder->fd(), parts_[n].name);
    slot.made = {};
    slot.state = State::skipped;
  }
}

std::optional<std::size_t> PartMaker::next_to_make() const {
  const std::size_t end = std::min(slots_.size(), reached_ + kAhead);
  for (std::size_t n = reached_; n < end; ++n) {
    if (slots_[n].state == State::none && !parts_[n].name.empty() && folders_.contains(parts_[n].folder)) return n;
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
    const Part& part = parts_[*next];
    lock.unlock();
    std::optional<Made> made;
    runtime::run_guarded([&] {
      if (!last_folder_ || last_folder_->where() != part.folder) {
        last_folder_.reset();
        auto chain = open_folders(*files_, root_, part.folder, false);
        if (!chain) return;
        last_folder_ = chain->back();
      }
      if (auto fd = files_->create_new(last_folder_->fd(), part.name)) made = Made{*fd, last_folder_};
    });
    lock.lock();
    // A part that could not be made here is made by the load, which then reports its failure.
    slot.state = made ? State::made : State::skipped;
    if (made) slot.made = std::move(*made);
    changed_.notify_all();
  }
}

}  // namespace tn::usb
