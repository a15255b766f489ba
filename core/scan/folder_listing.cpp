/*
 * Fills a frame's piece with up to kListingPiece names from readdir, resetting next, and marks
 * when the listing ends and why.
 */
#include "core/scan/folder_listing.hpp"

#include <cerrno>

namespace tn::scan {

void list_piece(Frame& frame) {
  frame.piece.clear();
  frame.next = 0;
  while (frame.piece.size() < kListingPiece) {
    // readdir returns null both at the end and on failure; clearing errno first leaves
    // listing_error 0 at a normal end.
    errno = 0;
    dirent* entry = ::readdir(frame.dir.get());
    if (entry == nullptr) {
      frame.ended = true;
      frame.listing_error = errno;
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    frame.piece.emplace_back().name = name;
  }
}

}  // namespace tn::scan
