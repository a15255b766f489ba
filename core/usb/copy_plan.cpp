#include "core/usb/copy_plan.hpp"
#include "core/text/ascii.hpp"

#include <optional>
#include <set>
#include <vector>

#include "core/names/file_names.hpp"
#include "core/runtime/try.hpp"
#include "core/usb/drive_folder.hpp"
#include "core/usb/object_writer.hpp"
#include "core/usb/part_maker.hpp"
#include "core/usb/part_settler.hpp"

namespace tn::usb {
namespace {

constexpr std::string_view kStorageCode = "storage";
constexpr std::string_view kStorageMessage = "A design couldn't be downloaded.";

bool plain_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\\') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Downloads one object into its part file, written and checked but not yet flushed.
std::expected<WrittenPart, UsbError> fetch_into_part(const std::shared_ptr<const http::HttpClient>& http,
                                                     const api::UsbItem& item, std::span<const std::uint8_t> key,
                                                     const FilePlace& part, std::stop_token stop,
                                                     const CopySeams& seams, WriterBuffers& buffers,
                                                     std::optional<int> made) {
  // A part file made ahead that no writer took (an error answer, a failed request, a stop) is not
  // the load's to leave behind.
  struct DropUntaken {
    std::optional<int>& made;
    FileOps& files;
    const FilePlace& part;
    ~DropUntaken() {
      if (!made) return;
      files.close(*made);
      files.remove(part.folder->fd(), part.name);
    }
  } drop_untaken{made, *seams.files, part};
  std::optional<ObjectWriter> writer;
  std::optional<UsbError> failure;
  auto sink = [&](std::uint16_t status, std::string_view piece) {
    if (!success(status)) return true;  // an error reply's body is not ours to read
    if (!writer) {
      auto opened = ObjectWriter::open(item, key, part, *seams.files, &buffers, std::exchange(made, std::nullopt));
      if (!opened) {
        failure = opened.error();
        return false;
      }
      writer.emplace(std::move(*opened));
    }
    auto done = writer->piece(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    if (!done) failure = done.error();
    return done.has_value();
  };
  auto reply = api::download_object(
      http, item.get_url, sink, seams.url_rules, [&stop] { return !stop.stop_requested(); }, stop);
  if (failure) return std::unexpected(*failure);
  if (stop.stop_requested() && (!reply || !reply->body_complete))
    return std::unexpected(UsbError::of(UsbError::Kind::stopped));
  if (!reply) return std::unexpected(UsbError::from_api(reply.error()));
  if (!success(reply->status)) {
    return std::unexpected(UsbError::from_api(
        api::ApiError::failed(std::string(kStorageCode), std::string(kStorageMessage), reply->status)));
  }
  if (!writer) {
    // An empty body: the writer still makes its part file and finds the object short.
    writer.emplace(
        TN_TRY(ObjectWriter::open(item, key, part, *seams.files, &buffers, std::exchange(made, std::nullopt))));
  }
  if (!reply->body_complete) return std::unexpected(UsbError::from_api(api::ApiError::offline()));
  return writer->finish_written();
}

}  // namespace

bool is_plain_placement(const Placement& placement) {
  if (!plain_part(placement.name)) return false;
  if (placement.folder.empty()) return true;
  std::string_view rest(placement.folder);
  while (true) {
    const auto slash = rest.find('/');
    if (!plain_part(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::expected<LoadSummary, UsbError> copy_plan_to_drive(const std::shared_ptr<const http::HttpClient>& http,
                                                        const UsbPlan& plan, std::span<const api::UsbItem> items,
                                                        std::span<const std::uint8_t> key,
                                                        const std::filesystem::path& root, std::stop_token stop,
                                                        const UsbEventSink& events, const CopySeams& seams) {
  LoadSummary summary;
  const std::uint64_t total = plan.placements.size();
  // Everything the load writes is reached from the drive's root folder, one name at a time.
  const Folder drive = TN_TRY(open_drive_root(*seams.files, root));
  // Reports come from the settler's thread, in plan order, once a file is durable under its name.
  PartSettler settler(*seams.files, [&](std::size_t index) {
    const Placement& placement = plan.placements[index];
    ++summary.written;
    ++summary.verified;
    if (!text::equal_ignoring_ascii_case(placement.name, items[placement.index].name)) ++summary.renamed;
    if (events) events(UsbProgress{index + 1, total});
  });
  // One set of buffers for every file: a large chunk's room is made once per load.
  WriterBuffers buffers;
  std::vector<PartMaker::Part> parts;
  parts.reserve(plan.placements.size());
  for (const Placement& placement : plan.placements) {
    // A placement the load refuses is not made ahead either.
    if (!is_plain_placement(placement)) {
      parts.emplace_back();
      continue;
    }
    parts.push_back({placement.folder, placement.name + ".part"});
  }
  PartMaker maker(*seams.files, drive, std::move(parts));
  std::set<std::string> made_folders;
  // The folder of the placements in hand; opened again when the plan moves to another.
  Folder folder;
  std::optional<FilePlace> failed_part;
  const std::optional<UsbError> failure = [&]() -> std::optional<UsbError> {
    for (std::size_t index = 0; index < plan.placements.size(); ++index) {
      const Placement& placement = plan.placements[index];
      if (settler.failed()) return std::nullopt;
      if (stop.stop_requested()) return UsbError::of(UsbError::Kind::stopped);
      if (placement.index >= items.size() || !is_plain_placement(placement)) return UsbError::verify();
      const api::UsbItem& item = items[placement.index];
      std::vector<Folder> folders;
      if (!folder || folder->where() != placement.folder) {
        auto chain = open_folders(*seams.files, drive, placement.folder, true);
        if (!chain) return chain.error();
        folder = chain->back();
        if (made_folders.insert(placement.folder).second) {
          maker.folder_made(placement.folder);
          folders = std::move(*chain);
        }
      }
      if (folders.empty()) folders.push_back(folder);
      // A part file made ahead stays in the folder it was made in.
      auto made = maker.take(index);
      FilePlace part{made ? made->folder : folder, placement.name + ".part"};
      auto written = fetch_into_part(http, item, key, part, stop, seams, buffers,
                                     made ? std::optional<int>(made->fd) : std::nullopt);
      if (!written) {
        failed_part = std::move(part);
        return written.error();
      }
      settler.add(PartToSettle{std::move(*written), placement.name, std::move(folders)});
    }
    return std::nullopt;
  }();
  maker.finish();
  if (auto settled = settler.finish()) {
    // A file before this one failed first: the load never got this far.
    if (failed_part) seams.files->remove(failed_part->folder->fd(), failed_part->name);
    return std::unexpected(*settled);
  }
  if (failure) return std::unexpected(*failure);
  if (seams.sweep) seams.sweep(root);
  if (events) events(summary);
  return summary;
}

}  // namespace tn::usb
