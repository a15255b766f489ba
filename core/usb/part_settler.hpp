#pragma once
// Makes written part files durable under their names while the load downloads the next ones.
// Flushing file by file is what a load spends most of its time on, and flushes running side by
// side cost little more than one (the file system joins them into one commit), so several run at
// once on threads of their own. Renames and reports keep plan order: a file is reported only when
// its data, its new name in its folder and the folders leading to it are flushed.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/usb/file_ops.hpp"
#include "core/usb/object_writer.hpp"
#include "core/usb/usb_error.hpp"

namespace tn::usb {

// One file that is written and checked, to take its name.
struct PartToSettle {
  WrittenPart part;
  std::filesystem::path target;
  // Folders whose entries this file depends on: its own folder last, and before it those that
  // lead to a folder first made for it.
  std::vector<std::filesystem::path> folders;
};

class PartSettler {
 public:
  // Called on one of the settler's threads, in the order the files were added, once each file is
  // durable under its name.
  using Settled = std::function<void(std::size_t index)>;

  static constexpr std::size_t kFlushers = 8;
  // Files written and not yet settled, at most: each holds an open descriptor.
  static constexpr std::size_t kWaiting = 16;

  PartSettler(FileOps& files, Settled settled);
  ~PartSettler();
  PartSettler(const PartSettler&) = delete;
  PartSettler& operator=(const PartSettler&) = delete;

  // Waits while `kWaiting` files are unsettled. False when a file before it failed: this one's
  // part file is then closed and deleted, as the load never gets to it.
  bool add(PartToSettle file);
  // Whether a file has failed to settle (the load should add no more).
  bool failed() const;
  // Waits until every added file is settled or cleared away; the first failure. A failing file's
  // part file stays as `settle_part` leaves it, or is kept when its rename fails; those of the
  // files after it are deleted.
  std::optional<UsbError> finish();

 private:
  struct Entry {
    PartToSettle file;
    std::size_t index = 0;
    bool taken = false;    // a flusher has it
    bool flushed = false;  // `result` is in
    bool abandoned = false;
    std::expected<void, UsbError> result;
  };

  void flush_loop();
  void settle_loop();
  void settle(std::vector<std::unique_ptr<Entry>>& batch);
  void fail(const UsbError& error);

  FileOps* files_;
  Settled settled_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Entry>> entries_;
  std::size_t added_ = 0;
  bool closing_ = false;
  std::optional<UsbError> failure_;
  std::vector<std::jthread> threads_;
};

}  // namespace tn::usb
