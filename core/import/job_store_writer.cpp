#include "core/import/job_store.hpp"

#include <stdexcept>
#include <utility>

#include "core/import/job_store_internal.hpp"

namespace tn::import {

// How many changes that nobody waits for make a commit of their own.
constexpr std::size_t kUnwaitedCommit = 32;

LockedJobStore JobStore::lock() const {
  // Taking the lock again on the thread that holds it would hang that thread for good.
  if (shared_->holder.load() == std::this_thread::get_id()) {
    throw std::logic_error("the job store is already locked by this thread");
  }
  // Changes queued before this call are committed first.
  if (shared_->unwaited.load() != 0) commit_queued();
  return lock_now();
}

void JobStore::commit_queued() const {
  if (shared_->unwaited.load() == 0) return;
  // An empty change that waits: it is written after them.
  (void)commit_file_state({}, -1, FileState::pending);
}

LockedJobStore JobStore::lock_now() const {
  std::unique_lock lock(shared_->mutex);
  shared_->holder.store(std::this_thread::get_id());
  return LockedJobStore(shared_, std::move(lock));
}

StoreResult<void> JobStore::commit_file_state(std::string_view client_job_id, std::int64_t idx, FileState state) const {
  GroupWaiter mine;
  write_grouped(QueuedFileState{std::string(client_job_id), idx, state, &mine});
  return std::move(*mine.result);
}

void JobStore::queue_file_state(std::string_view client_job_id, std::int64_t idx, FileState state) const {
  write_grouped(QueuedFileState{std::string(client_job_id), idx, state, nullptr});
}

void JobStore::write_grouped(QueuedFileState change) const {
  // A caller holding the guard would wait for a writer that waits for its guard.
  if (shared_->holder.load() == std::this_thread::get_id()) {
    throw std::logic_error("the job store is already locked by this thread");
  }
  Shared& shared = *shared_;
  GroupWaiter* waiter = change.waiter;
  std::unique_lock group(shared.group_mutex);
  if (!shared.group_writer.joinable()) {
    shared.group_writer = runtime::Thread("tn-store-write", [&shared] { write_queued(shared); });
  }
  if (waiter == nullptr) shared.unwaited.fetch_add(1);
  if (waiter != nullptr) ++shared.group_waiters;
  shared.group_queue.push_back(std::move(change));
  // Changes nobody waits for gather until a caller waits or enough are queued: the writer woken
  // for each of them made a commit of two or three changes, and a commit costs far more.
  if (waiter != nullptr || shared.group_queue.size() >= kUnwaitedCommit) shared.group_wake.notify_one();
  if (waiter != nullptr) shared.group_done.wait(group, [waiter] { return waiter->done; });
}

void JobStore::write_queued(Shared& shared) {
  // The guard's shared pointer does not own the store: this thread ends before the store does.
  const std::shared_ptr<Shared> store(std::shared_ptr<Shared>(), &shared);
  std::unique_lock group(shared.group_mutex);
  for (;;) {
    shared.group_wake.wait(group, [&] {
      return shared.group_waiters != 0 || shared.group_queue.size() >= kUnwaitedCommit || shared.group_closing;
    });
    if (shared.group_queue.empty()) return;
    // Everything queued since the last commit goes in one.
    std::vector<QueuedFileState> batch = std::exchange(shared.group_queue, {});
    shared.group_waiters = 0;
    group.unlock();
    write_batch(LockedJobStore(store, std::unique_lock(shared.mutex)), batch);
    group.lock();
    std::size_t unwaited = 0;
    for (const QueuedFileState& queued : batch) {
      if (queued.waiter == nullptr) ++unwaited;
      if (queued.waiter != nullptr) queued.waiter->done = true;
    }
    shared.unwaited.fetch_sub(unwaited);
    shared.group_done.notify_all();
  }
}

void JobStore::write_batch(LockedJobStore db, std::span<QueuedFileState> batch) {
  db.shared_->holder.store(std::this_thread::get_id());
  try {
    const bool grouped = batch.size() > 1 && db.begin_write_group().has_value();
    for (QueuedFileState& queued : batch) {
      auto written =
          queued.idx < 0 ? StoreResult<void>{} : db.set_file_state(queued.client_job_id, queued.idx, queued.state);
      if (queued.waiter) queued.waiter->result = std::move(written);
    }
    if (!grouped) return;
    // A failed commit takes the writes that went through with it.
    if (auto ended = db.end_write_group(); !ended) {
      for (QueuedFileState& queued : batch) {
        if (queued.waiter && *queued.waiter->result) queued.waiter->result = std::unexpected(ended.error());
      }
    }
  } catch (const std::exception& e) {
    // Only the callers that wait can be told; the others' changes are lost like a failed write.
    for (QueuedFileState& queued : batch) {
      if (queued.waiter) queued.waiter->result = std::unexpected(StoreError{StoreError::Kind::Sqlite, 0, e.what(), -1});
    }
  }
}

}  // namespace tn::import
