#pragma once
// The last stage of a load: makes written part files durable under their names while the load
// downloads the next ones. Flushing is what a load spends most of its time on, and a flush costs
// about the same for one file as for many, so the files that came through the channel meanwhile
// are flushed together, as one batch, by a thread of the settler's own, then renamed in plan
// order, their folders flushed, and reported: a file is reported only when its data, its new name
// in its folder and the folders leading to it are flushed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/thread.hpp"

#include "core/usb/drive_folder.hpp"
#include "core/usb/file_ops.hpp"
#include "core/usb/object_writer.hpp"
#include "core/usb/usb_error.hpp"

namespace tn::usb {

// One file that is written and checked, to take its name.
struct PartToSettle {
  WrittenPart part;
  // Its name in the part file's folder.
  std::string target;
  // Folders whose entries this file depends on: its own folder last, and before it those that
  // lead to a folder first made for it.
  std::vector<Folder> folders;
};

class PartSettler {
 public:
  // Called on the settler's thread, in the order the files were added, once each file is durable
  // under its name.
  using Settled = std::function<void(std::size_t index)>;

  // Files written and not yet settled, at most: each holds an open descriptor.
  static constexpr std::size_t kWaiting = 64;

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
  // part file stays when its flush or rename fails and is deleted when its length is wrong; those
  // of the files after it are deleted.
  std::optional<UsbError> finish();

 private:
  // A file on its way, with its room among the `kWaiting`, given back once its batch is settled.
  struct Queued {
    PartToSettle file;
    runtime::Semaphore::Permit room;
  };
  // The first failure, shared with the settler's thread.
  struct Failure {
    mutable std::mutex mutex;
    std::optional<UsbError> error;
    void set(const UsbError& failed);
    std::optional<UsbError> get() const;
  };

  static void settle_loop(FileOps& files, const Settled& settled, Failure& failure, runtime::Receiver<Queued>& queue);
  // Settles one batch, in order, from the file numbered `first`.
  static void settle(FileOps& files, const Settled& settled, Failure& outcome, std::vector<Queued>& batch,
                     std::size_t first);

  FileOps* files_;
  std::unique_ptr<Failure> failure_ = std::make_unique<Failure>();
  runtime::Semaphore room_{kWaiting};
  runtime::Sender<Queued> queue_;
  runtime::Thread thread_;
};

}  // namespace tn::usb
