#pragma once
// Creates the part files of the next few placements ahead of their downloads, on a thread of its
// own, so that the download's thread finds its file made: making a file waits on the folder that
// the files flushed and renamed meanwhile also hold. It makes only new files (an existing one is
// left to the load, which replaces it) and only in folders the load has made already, opened as
// the load opens them (`open_folders`); those it made and never handed out are deleted when it
// ends, so a load that stops or fails leaves none.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/usb/drive_folder.hpp"
#include "core/usb/file_ops.hpp"

namespace tn::usb {

class PartMaker {
 public:
  // How many placements past the current one are made ahead.
  static constexpr std::size_t kAhead = 8;

  struct Part {
    std::string folder;  // as the plan names it
    std::string name;    // the part file's; empty: never made ahead
  };

  // A part file made ahead: its descriptor and the folder it was made in.
  struct Made {
    int fd = -1;
    Folder folder;
  };

  PartMaker(FileOps& files, Folder root, std::vector<Part> parts);
  ~PartMaker();
  PartMaker(const PartMaker&) = delete;
  PartMaker& operator=(const PartMaker&) = delete;

  // The load has made this folder (or found it): parts in it may be made.
  void folder_made(const std::string& folder);
  // The load has reached part `index`: the part file when it was made ahead, else none (the load
  // makes it). Parts before `index` are no longer made.
  std::optional<Made> take(std::size_t index);
  // Stops making parts and deletes those made and not taken.
  void finish();

 private:
  enum class State { none, making, made, taken, skipped };
  struct Slot {
    State state = State::none;
    Made made;
  };

  void make_loop();
  std::optional<std::size_t> next_to_make() const;

  FileOps* files_;
  Folder root_;
  std::vector<Part> parts_;
  std::vector<Slot> slots_;
  std::set<std::string> folders_;
  std::size_t reached_ = 0;
  bool closing_ = false;
  // The folder the last part was made in, used only by the maker's thread.
  Folder last_folder_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::jthread thread_;
};

}  // namespace tn::usb
