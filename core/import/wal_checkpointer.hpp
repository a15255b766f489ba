#pragma once
// Copies the store's write-ahead log back into its file on a thread and a connection of its own.
// SQLite would otherwise do it inside the commit that fills the log, with the store's lock held,
// and a checkpoint writes and flushes the file to disk: every upload of a running job would wait
// for it. A passive checkpoint from another connection never blocks the store's writes.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/import/sqlite.hpp"
#include "core/runtime/thread.hpp"

namespace tn::import {

class WalCheckpointer {
 public:
  // The log is copied back once it holds this many pages.
  static constexpr int kPages = 1000;

  // Takes over checkpoints of the connection `writer`, which must outlive the checkpointer's
  // hook (close it first, or destroy the checkpointer after it). Gives null, leaving SQLite's
  // own checkpoints in force, when the file has no write-ahead log or no second connection
  // can be opened.
  static std::unique_ptr<WalCheckpointer> attach(sqlite::Connection& writer);

  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Waits until at least `count` checkpoints have run since the start.
  void wait_for_checkpoints(unsigned long count) const;

 private:
  explicit WalCheckpointer(sqlite::Connection connection);
  void request();
  void run();

  sqlite::Connection connection_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable ran_;
  bool due_ = false;
  bool closing_ = false;
  unsigned long done_ = 0;
  runtime::Thread thread_;
};

}  // namespace tn::import
