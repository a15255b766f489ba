/*
 * Sets a WAL hook on the store's writer connection. When a commit leaves the log holding kPages
 * pages or more, the hook wakes a background thread, which runs a passive checkpoint through a
 * second connection to the same file. The hook, the thread and waiters meet through due_, closing_
 * and done_ under one mutex. The destructor stops and joins the thread.
 */
#include "core/import/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <cstring>

namespace tn::import {

std::unique_ptr<WalCheckpointer> WalCheckpointer::attach(sqlite::Connection& writer) {
  sqlite3* db = writer.handle();
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || std::strlen(file) == 0) return nullptr;  // an in-memory store
  {
    auto mode = writer.prepare("PRAGMA journal_mode");
    // A failure to read the mode, or any mode other than wal, returns null before the hook is set.
    if (!mode || !mode->step().value_or(false) || mode->text(0).value_or("") != "wal") {
      return nullptr;
    }
  }
  // Only the checkpoint thread ever uses this connection, so it is opened without SQLite's own
  // mutex.
  auto connection = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  if (!connection) return nullptr;
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(std::move(*connection)));
  // Replaces SQLite's own automatic checkpoints, which use the same hook.
  sqlite3_wal_hook(
      db,
      [](void* self, sqlite3*, const char*, int pages) {
        if (pages >= kPages) static_cast<WalCheckpointer*>(self)->request();
        return SQLITE_OK;
      },
      checkpointer.get());
  return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite::Connection connection)
    : connection_(std::move(connection)), thread_("tn-checkpoint", [this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WalCheckpointer::wait_for_checkpoints(unsigned long count) const {
  std::unique_lock lock(mutex_);
  ran_.wait(lock, [&] { return done_ >= count; });
}

void WalCheckpointer::request() {
  {
    std::lock_guard lock(mutex_);
    due_ = true;
  }
  wake_.notify_one();
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Requests that arrive before the thread wakes merge into one checkpoint, since due_ is only a
    // flag.
    wake_.wait(lock, [&] { return due_ || closing_; });
    if (closing_) return;
    due_ = false;
    lock.unlock();
    // A checkpoint that cannot finish now (SQLITE_BUSY) is tried again at the next request; the
    // log only grows meanwhile.
    sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    ++done_;
    ran_.notify_all();
  }
}

}  // namespace tn::import
