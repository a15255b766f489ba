/*
 * Reaches folders and files on the drive one name at a time through descriptors, starting at
 * open_drive_root. open_folders walks a relative path through open_step, which can make missing
 * folders and refuses anything that is not a folder or lies on another mount. Each new DriveFolder
 * is handed its parent's facts, so the root's facts pass down the whole chain. create_part and
 * take_name make and rename part files, replacing only regular files on that mount. ENOSPC maps to
 * full; a link, non-folder or occupied name to blocked; the rest to gone.
 */
#include "core/usb/drive_folder.hpp"

#include <cerrno>

#include "core/runtime/try.hpp"

namespace tn::usb {
namespace {

// The errno must match in either the system or the generic category.
bool is(const std::error_code& error, int value) {
  return error.value() == value &&
         (error.category() == std::system_category() || error.category() == std::generic_category());
}

// A failure of the drive itself: full, or gone.
UsbError drive_failed(const std::error_code& error) {
  if (is(error, ENOSPC)) return UsbError::full();
  return UsbError::gone(error);
}

std::error_code exists() { return std::error_code(EEXIST, std::system_category()); }

// What holds a name and may be replaced by the load: a regular file on the drive's own file system.
bool replaceable(const FileFacts& facts, const DriveFolder& folder) {
  return facts.kind == FileFacts::Kind::file && facts.same_mount(folder.facts());
}

std::expected<Folder, UsbError> open_step(FileOps& files, const DriveFolder& parent, const std::string& name,
                                          bool make) {
  // A name that is empty, steps up or contains a separator would not be a single step below
  // parent.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(UsbError::verify());
  }
  auto fd = files.open_folder(parent.fd(), name);
  // A folder is made only when asked and only for ENOENT; any other error falls through to the
  // checks below.
  if (!fd && make && is(fd.error(), ENOENT)) {
    // Made by another meanwhile is as good as made here.
    if (auto made = files.make_folder(parent.fd(), name); made && !is(made, EEXIST)) {
      return std::unexpected(drive_failed(made));
    }
    fd = files.open_folder(parent.fd(), name);
  }
  if (!fd) {
    // ELOOP and ENOTDIR are reported as blocked; any other open error as gone.
    if (is(fd.error(), ELOOP) || is(fd.error(), ENOTDIR)) return std::unexpected(UsbError::blocked(fd.error()));
    return std::unexpected(UsbError::gone(fd.error()));
  }
  auto facts = files.facts(*fd);
  if (!facts) {
    files.close(*fd);
    return std::unexpected(UsbError::gone(facts.error()));
  }
  // The descriptor is closed before each failure return, so none is left open.
  if (facts->kind != FileFacts::Kind::folder || !facts->same_mount(parent.facts())) {
    files.close(*fd);
    return std::unexpected(UsbError::blocked(std::error_code(EXDEV, std::system_category())));
  }
  // The root's where is empty, so opening "Designs" and then "Flowers" gives "Designs" and then
  // "Designs/Flowers".
  std::string where = parent.where().empty() ? name : parent.where() + "/" + name;
  return std::make_shared<const DriveFolder>(files, *fd, std::move(where), parent.facts());
}

}  // namespace

std::expected<Folder, UsbError> open_drive_root(FileOps& files, const std::filesystem::path& root) {
  auto fd = files.open_root(root);
  if (!fd) return std::unexpected(UsbError::gone(fd.error()));
  auto facts = files.facts(*fd);
  if (!facts) {
    files.close(*fd);
    return std::unexpected(UsbError::gone(facts.error()));
  }
  return std::make_shared<const DriveFolder>(files, *fd, std::string(), *facts);
}

std::expected<std::vector<Folder>, UsbError> open_folders(FileOps& files, const Folder& root, std::string_view relative,
                                                          bool make) {
  // The chain starts with the root, so an empty path returns just the root and back() always
  // exists.
  std::vector<Folder> chain{root};
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    chain.push_back(TN_TRY(open_step(files, *chain.back(), std::string(relative.substr(0, slash)), make)));
    // A trailing slash ends the walk after its last name. A doubled slash yields an empty name,
    // which open_step refuses.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return chain;
}

std::expected<int, UsbError> create_part(FileOps& files, const FilePlace& part) {
  const DriveFolder& folder = *part.folder;
  // After a stale part file is removed, creation is retried once; EEXIST on both attempts ends as
  // blocked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto fd = files.create_new(folder.fd(), part.name);
    if (fd) return *fd;
    if (!is(fd.error(), EEXIST)) return std::unexpected(drive_failed(fd.error()));
    auto held = files.entry(folder.fd(), part.name);
    if (!held) {
      // The entry vanished after create_new saw it, so creation is simply tried again.
      if (is(held.error(), ENOENT)) continue;
      return std::unexpected(UsbError::gone(held.error()));
    }
    // Anything but a regular file on the folder's mount is never removed.
    if (!replaceable(*held, folder)) return std::unexpected(UsbError::blocked(fd.error()));
    // A part file an earlier load left behind: it goes, and the file is made new.
    files.remove(folder.fd(), part.name);
  }
  return std::unexpected(UsbError::blocked(exists()));
}

std::expected<void, UsbError> take_name(FileOps& files, const FilePlace& part, const std::string& name) {
  const DriveFolder& folder = *part.folder;
  // A missing name (ENOENT) is fine; an existing regular file on this mount is replaced by the
  // rename.
  if (auto held = files.entry(folder.fd(), name)) {
    if (!replaceable(*held, folder)) return std::unexpected(UsbError::blocked(exists()));
  } else if (!is(held.error(), ENOENT)) {
    return std::unexpected(UsbError::gone(held.error()));
  }
  if (auto failed = files.rename(folder.fd(), part.name, name)) {
    // Something took the name since it was looked at.
    if (is(failed, EISDIR) || is(failed, ENOTEMPTY) || is(failed, EEXIST) || is(failed, EBUSY) || is(failed, EXDEV)) {
      return std::unexpected(UsbError::blocked(failed));
    }
    return std::unexpected(UsbError::gone(failed));
  }
  return {};
}

}  // namespace tn::usb
