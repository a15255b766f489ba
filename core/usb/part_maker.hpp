#pragma once
// The first stage of a load: creates the part files of the next few placements ahead of their
// downloads, on a thread of its own, so that the download's thread finds its file made: making a
// file waits on the folder that the files flushed and renamed meanwhile also hold. It offers one
// part for each placement, in plan order, through a bounded channel (at most `kAhead` made and not
// yet taken). It makes only new files (an existing one is left to the load, which replaces it) and
// only in folders the load has made already, opened as the load opens them (`open_folders`); a
// part it reaches before the load has made its folder waits for that folder, or for the load to
// reach the part (then the load makes it). Those it made and never handed out are deleted when it
// ends, so a load that stops or fails leaves none.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/thread.hpp"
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
  // makes it). Parts before `index` are no longer made; those made are deleted.
  std::optional<Made> take(std::size_t index);
  // Stops making parts and deletes those made and not taken.
  void finish();

  // What the load tells the maker: a folder it made, or the part it has reached.
  struct Notice {
    std::optional<std::string> folder;
    std::size_t reached = 0;
  };
  // One part in plan order; a part file made ahead and never taken is deleted with it.
  class Offer {
   public:
    Offer(std::size_t index, FileOps& files) : index_(index), files_(&files) {}
    Offer(Offer&& other) noexcept;
    Offer& operator=(Offer&&) = delete;
    ~Offer();

    void set(Made made, std::string name);
    std::size_t index() const { return index_; }
    std::optional<Made> release();

   private:
    std::size_t index_;
    FileOps* files_;
    std::optional<Made> made_;
    std::string name_;
  };

 private:
  runtime::Sender<Notice> notices_;
  runtime::Receiver<Offer> offers_;
  // The next offer's index.
  std::size_t next_ = 0;
  runtime::Thread thread_;
};

}  // namespace tn::usb
