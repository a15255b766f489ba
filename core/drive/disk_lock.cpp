/*
 * Keeps a process-wide set of held disk keys behind one mutex: try_lock_disk adds a key or refuses
 * one already held, and the DiskLock's destructor removes it.
 */
#include "core/drive/disk_lock.hpp"

#include <mutex>
#include <set>

namespace tn::drive {
namespace {

std::mutex& held_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string, std::less<>>& held() {
  static std::set<std::string, std::less<>> keys;
  return keys;
}

}  // namespace

std::optional<DiskLock> try_lock_disk(std::string_view key) {
  std::lock_guard lock(held_mutex());
  if (!held().emplace(key).second) return std::nullopt;
  return DiskLock(std::string(key));
}

DiskLock::~DiskLock() {
  // A moved-from lock has a null key_ and releases nothing.
  if (!key_) return;
  std::lock_guard lock(held_mutex());
  auto found = held().find(*key_);
  if (found != held().end()) held().erase(found);
}

}  // namespace tn::drive
