#pragma once
// Inside the job store (job_store*.cpp only): the state its handles share, the writer's queue,
// and the statement helpers its parts have in common.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/import/job_store.hpp"
#include "core/import/sqlite.hpp"
#include "core/import/wal_checkpointer.hpp"
#include "core/runtime/thread.hpp"
#include "core/runtime/try.hpp"

namespace tn::import {

// A caller of commit_file_state, waiting on its stack until its change is committed.
struct JobStore::GroupWaiter {
  std::optional<StoreResult<void>> result;
  bool done = false;
};

// One change queued for the next shared commit; no waiter for queue_file_state. A negative idx
// writes nothing: lock() waits with it for the changes queued before.
struct JobStore::QueuedFileState {
  std::string client_job_id;
  std::int64_t idx;
  FileState state;
  GroupWaiter* waiter;
};

struct JobStore::Shared {
  std::mutex mutex;
  std::atomic<std::thread::id> holder;  // the thread whose guard holds `mutex`, if any
  // The file state changes waiting for the writer's next commit, and the writer, started with
  // the first of them.
  std::mutex group_mutex;
  std::condition_variable group_wake;  // the writer's: a commit due, or the store closing
  std::condition_variable group_done;  // the callers': a commit done
  std::vector<JobStore::QueuedFileState> group_queue;
  std::size_t group_waiters = 0;  // queued changes whose callers wait for the commit
  bool group_closing = false;
  runtime::Thread group_writer;
  // Changes of queue_file_state not yet committed: a guard is handed out only after them, so
  // that what its holder writes never comes before a change queued earlier.
  std::atomic<std::size_t> unwaited{0};
  // Before the connection, so that it ends after it: the connection's hook points at it.
  std::unique_ptr<WalCheckpointer> checkpointer;
  sqlite::Connection connection;
  SecondsClock clock;

  // The writer commits what is still queued before the connection closes.
  ~Shared() {
    {
      std::lock_guard group(group_mutex);
      group_closing = true;
    }
    group_wake.notify_one();
    if (group_writer.joinable()) group_writer.join();
  }
};

namespace store_detail {

constexpr std::string_view kJobColumns =
    "SELECT client_job_id, server_job_id, root_path, root_name, state, created_at, skipped_json, "
    "keep_root, creation_sent FROM job";

// Prepares a statement and binds the job id and then `rest` as its parameters, in order.
template <class... Rest>
StoreResult<sqlite::Statement> prepare_for_job(sqlite::Connection& connection, std::string_view sql,
                                               std::string_view client_job_id, const Rest&... rest) {
  auto statement = TN_TRY(connection.prepare(sql));
  TN_TRY(statement.bind(1, client_job_id));
  int index = 2;
  StoreResult<void> bound;
  ((bound = bound ? statement.bind(index++, rest) : bound), ...);
  TN_TRY(bound);
  return statement;
}

template <class... Rest>
StoreResult<void> run_for_job(sqlite::Connection& connection, std::string_view sql, std::string_view client_job_id,
                              const Rest&... rest) {
  return TN_TRY(prepare_for_job(connection, sql, client_job_id, rest...)).run();
}

StoreResult<JobRow> read_job(const sqlite::Statement& row);
// Columns: idx, rel_path, size, sha256, origin_kind, origin_path, origin_inner, state, tries.
StoreResult<FileRow> read_file(const sqlite::Statement& row);

// Reads every row of a prepared statement; the first row that fails fails the whole list.
template <class Row, class Reader>
StoreResult<std::vector<Row>> read_all(sqlite::Statement& statement, Reader read) {
  std::vector<Row> rows;
  while (TN_TRY(statement.step())) rows.push_back(TN_TRY(read(statement)));
  return rows;
}

// One statement run once per entry inside one transaction; all entries change or none.
template <class Entry, class Bind>
StoreResult<void> run_per_entry(sqlite::Connection& connection, std::string_view sql, std::span<const Entry> entries,
                                Bind bind) {
  auto transaction = TN_TRY(sqlite::Transaction::begin(connection));
  auto statement = TN_TRY(connection.prepare(sql));
  for (const Entry& entry : entries) {
    TN_TRY(bind(statement, entry));
    TN_TRY(statement.run());
    statement.reset();
  }
  return transaction.commit();
}

}  // namespace store_detail
}  // namespace tn::import
