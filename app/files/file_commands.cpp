/*
 * Handles the page's save and print requests. read_request takes the raw body and the x-tn-name
 * header and checks them. Saving then asks the user for a path through the services, records that
 * path in the downloads state, adds the kind's extension if needed, and writes through
 * write_replacing, which fills a hidden temporary file and renames it over the target. SaveSeams
 * let the write and the Downloads lookup be swapped, and desktop_file_save uses the system ones.
 * Printing only checks the request and then refuses it.
 */
#include "app/files/file_commands.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "core/downloads/downloads_state.hpp"
#include "core/log/log.hpp"
#include "core/text/ascii.hpp"

namespace tn::app::files {
namespace {

using bridge::Answer;
using bridge::Call;
using bridge::refuse;
using bridge::Services;
using bridge::UiError;

constexpr log::Target kTarget{"threadnest_desktop::files"};

UiError too_big() { return UiError{"too_big", "That file is too big to save from here."}; }

struct Received {
  ReceivedFile file;
  // Points into the call's raw body, so it is valid only while the call is.
  const std::string* bytes;
};

// The raw body, the name header and the check, in that order.
std::expected<Received, UiError> read_request(const Call& call) {
  const auto* raw = std::get_if<bridge::RawBody>(&call.payload);
  // A payload that is not a raw body is invalid before the header is looked at.
  if (raw == nullptr) return std::unexpected(UiError::invalid());
  std::optional<std::string_view> header;
  if (auto found = call.headers.find("x-tn-name"); found != call.headers.end()) header = found->second;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw->bytes.data()), raw->bytes.size());
  auto checked = check_received_file(usable_header_name(header), bytes);
  if (!checked) {
    // too_big keeps its own message; every other check failure is the generic invalid error.
    return std::unexpected(checked.error() == ReceivedFileError::too_big ? too_big() : UiError::invalid());
  }
  return Received{std::move(*checked), &raw->bytes};
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write leaves the rest for the next round.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

SaveSeams system_save_seams() {
  return SaveSeams{write_fully, []() -> std::optional<std::filesystem::path> {
                     // Looked up on each call, so a changed Downloads folder is seen by the next
                     // save.
                     const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
                     if (folder == nullptr) return std::nullopt;
                     return std::filesystem::path(folder);
                   }};
}

std::filesystem::path path_to_write(const std::filesystem::path& chosen, SaveFileKind kind) {
  std::string last = chosen.filename().string();
  auto dot = last.rfind('.');
  // A name with no dot, a leading dot only, or ".." always gets the extension. Example for a kind
  // whose extension is pdf: "plan.PDF" stays, "plan" and "plan.png" become "plan.pdf" and
  // "plan.png.pdf", and ".pdf" becomes ".pdf.pdf".
  if (dot != std::string::npos && dot != 0 && last != "..") {
    std::string_view ext = std::string_view(last).substr(dot + 1);
    std::string_view wanted = extension_of(kind);
    if (tn::text::equal_ignoring_ascii_case(ext, wanted)) return chosen;
  }
  std::filesystem::path out = chosen;
  out += ".";
  out += std::string(extension_of(kind));
  return out;
}

std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                 const SaveSeams& seams) {
  // A hidden name in the same folder, so that the rename stays on one file system and the
  // downloads watcher never offers the half-written file.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the six X's in place, so it needs a writable copy that ends in NUL; name
  // then holds the real temporary path.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  // Used while the descriptor is open: it closes it, removes the temporary file and returns the
  // system text of the error passed in.
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(name.data());
    return std::unexpected(system_text(error));
  };
  // The new file gets the mode the replaced one had, or the usual one for a new file.
  struct stat old {};
  mode_t mode = 0;
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The permission bits, including setuid, setgid and sticky, are copied; stat follows a link to
    // the file it names.
    mode = old.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so it is set to 0 and put back at once. Example: a
    // mask of 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  auto write_all = seams.write_all ? seams.write_all : write_fully;
  // A seam that fails with errno still 0 is reported as EIO.
  if (!write_all(fd, bytes)) return fail(errno != 0 ? errno : EIO);
  // The bytes are flushed before the rename, so the target is never replaced by a file whose data
  // is not yet on the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // After close the descriptor is gone, so fail is not used from here on.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(name.data());
    return std::unexpected(system_text(error));
  }
  // rename replaces the target in one step within the same folder; on failure the temporary file
  // is removed and the target is left as it was.
  if (::rename(name.data(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(name.data());
    return std::unexpected(system_text(error));
  }
  // Flushing the folder makes the rename itself last; a failure here is ignored because the file
  // is already in place.
  int dir =
      ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Answer desktop_file_save_with(const Call& call, Services& services, const SaveSeams& seams) {
  auto received = read_request(call);
  if (!received) return refuse(received.error());
  const ReceivedFile& file = received->file;

  shell::SaveDialog dialog{"Save", file.name, std::string(filter_label(file.kind)),
                           std::string(extension_of(file.kind)),
                           seams.downloads_folder ? seams.downloads_folder() : std::nullopt};
  std::optional<std::filesystem::path> chosen;
  if (services.ask_save_path) chosen = services.ask_save_path(dialog);
  // A cancelled dialog, or no dialog service, answers with a null name rather than an error.
  if (!chosen) return bridge::reply(nlohmann::json{{"name", nullptr}});

  if (services.downloads) {
    std::lock_guard lock(services.downloads->mutex);
    // The dialog's path is recorded before the write, even when the extension is then added or the
    // write fails.
    services.downloads->saved_paths.insert(*chosen);
  }
  std::filesystem::path target = path_to_write(*chosen, file.kind);
  if (target != *chosen) {
    // The dialog asked about replacing the name it showed, not this one.
    struct stat info {};
    // When lstat finds anything at the extended path and there is no confirm_replace, or it
    // declines, the save is answered as cancelled.
    if (::lstat(target.c_str(), &info) == 0 && !(services.confirm_replace && services.confirm_replace(target))) {
      return bridge::reply(nlohmann::json{{"name", nullptr}});
    }
  }
  auto written = write_replacing(target, *received->bytes, seams);
  if (!written) {
    log::warn(kTarget, "saving a file failed", {{"error", log::display(written.error())}});
    return refuse(UiError{"write_failed", "The file couldn't be saved there. Choose another folder and try again."});
  }
  log::info(
      kTarget, "file saved",
      {{"bytes", static_cast<std::uint64_t>(received->bytes->size())}, {"kind", std::string(extension_of(file.kind))}});
  // Only the file name goes back to the page, not the folder.
  return bridge::reply(nlohmann::json{{"name", target.filename().string()}});
}

Answer desktop_file_save(const Call& call, Services& services) {
  return desktop_file_save_with(call, services, system_save_seams());
}

Answer desktop_file_print(const Call& call, Services&) {
  auto received = read_request(call);
  if (!received) return refuse(received.error());
  // A request that is not a PDF is invalid, and a valid PDF is still refused, so this command
  // never prints.
  if (received->file.kind != SaveFileKind::pdf) return refuse(UiError::invalid());
  return refuse(UiError{"unsupported",
                        "Printing from the app isn't available on this computer. Download the file and print it from "
                        "there."});
}

void add_files_commands(bridge::Bodies& bodies) {
  bodies.emplace("desktop_file_save", desktop_file_save);
  bodies.emplace("desktop_file_print", desktop_file_print);
}

}  // namespace tn::app::files
