/*
 * Keeps the program's shared records behind one mutex. Each getter returns a copy of the pointer,
 * null until kept. Each keep_ call fills its slot only while the slot is empty.
 */
#include "app/shared_state.hpp"

namespace tn::app {
namespace {

// Check and store happen under one lock, so racing setups all get the same record. A loser's
// record is dropped when its caller lets go of it.
template <class T>
std::shared_ptr<T> keep(std::mutex& mutex, std::shared_ptr<T>& slot, std::shared_ptr<T> record) {
  std::lock_guard lock(mutex);
  if (!slot) slot = std::move(record);
  return slot;
}

}  // namespace

std::shared_ptr<AppState> SharedState::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

std::shared_ptr<bridge::PageBridge> SharedState::page_bridge() const {
  std::lock_guard lock(mutex_);
  return page_bridge_;
}

std::shared_ptr<tn::update::UpdateFlow> SharedState::update() const {
  std::lock_guard lock(mutex_);
  return update_;
}

std::shared_ptr<tn::update::UpdateFlow> SharedState::keep_update(std::shared_ptr<tn::update::UpdateFlow> record) {
  return keep(mutex_, update_, std::move(record));
}

std::shared_ptr<AppState> SharedState::keep_app(std::shared_ptr<AppState> record) {
  return keep(mutex_, app_, std::move(record));
}

std::shared_ptr<bridge::PageBridge> SharedState::keep_page_bridge(std::shared_ptr<bridge::PageBridge> record) {
  return keep(mutex_, page_bridge_, std::move(record));
}

std::shared_ptr<DownloadsWatch> SharedState::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

std::shared_ptr<DownloadsWatch> SharedState::keep_downloads(std::shared_ptr<DownloadsWatch> record) {
  return keep(mutex_, downloads_, std::move(record));
}

SharedState& shared_state() {
  // A function-local static is built on first call, safely across threads, and lives until exit.
  static SharedState record;
  return record;
}

}  // namespace tn::app
