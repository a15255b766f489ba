#include "core/usb/copy_plan.hpp"
#include "core/text/ascii.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/names/file_names.hpp"
#include "core/usb/object_writer.hpp"

namespace tn::usb {
namespace {

constexpr std::string_view kStorageCode = "storage";
constexpr std::string_view kStorageMessage = "A design couldn't be downloaded.";

bool plain_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\\') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Downloads one object into its part file.
std::expected<void, UsbError> fetch_into_part(const std::shared_ptr<const api::HttpClient>& http,
                                              const api::UsbItem& item, std::span<const std::uint8_t> key,
                                              const std::filesystem::path& part, std::stop_token stop,
                                              const CopySeams& seams, WriterBuffers& buffers) {
  std::optional<ObjectWriter> writer;
  std::optional<UsbError> failure;
  auto sink = [&](std::uint16_t status, std::string_view piece) {
    if (!success(status)) return true;  // an error reply's body is not ours to read
    if (!writer) {
      auto opened = ObjectWriter::open(item, key, part, *seams.files, &buffers);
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
    auto opened = ObjectWriter::open(item, key, part, *seams.files, &buffers);
    if (!opened) return std::unexpected(opened.error());
    writer.emplace(std::move(*opened));
  }
  if (!reply->body_complete) return std::unexpected(UsbError::from_api(api::ApiError::offline()));
  return writer->finish();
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

std::string progress_payload(std::uint64_t done, std::uint64_t total) {
  return fmt::format(R"({{"done":{},"total":{}}})", done, total);
}

std::string done_payload(const LoadSummary& summary) {
  return fmt::format(R"({{"renamed":{},"verified":{},"written":{}}})", summary.renamed, summary.verified,
                     summary.written);
}

std::expected<LoadSummary, UsbError> copy_plan_to_drive(const std::shared_ptr<const api::HttpClient>& http,
                                                        const UsbPlan& plan, std::span<const api::UsbItem> items,
                                                        std::span<const std::uint8_t> key,
                                                        const std::filesystem::path& root, std::stop_token stop,
                                                        const UsbEventSink& events, const CopySeams& seams) {
  LoadSummary summary;
  // One set of buffers for every file: a large chunk's room is made once per load.
  WriterBuffers buffers;
  const std::uint64_t total = plan.placements.size();
  std::uint64_t position = 0;
  for (const Placement& placement : plan.placements) {
    ++position;
    if (stop.stop_requested()) return std::unexpected(UsbError::of(UsbError::Kind::stopped));
    if (placement.index >= items.size() || !is_plain_placement(placement)) {
      return std::unexpected(UsbError::verify());
    }
    const api::UsbItem& item = items[placement.index];
    const std::filesystem::path folder = placement.folder.empty() ? root : root / placement.folder;
    if (auto error = seams.files->create_folders(folder)) return std::unexpected(UsbError::gone(error));
    const std::filesystem::path target = folder / placement.name;
    const std::filesystem::path part = folder / (placement.name + ".part");

    if (auto written = fetch_into_part(http, item, key, part, stop, seams, buffers); !written) {
      return std::unexpected(written.error());
    }
    if (auto error = seams.files->rename(part, target)) return std::unexpected(UsbError::gone(error));
    ++summary.written;
    ++summary.verified;
    if (!text::equal_ignoring_ascii_case(placement.name, item.name)) ++summary.renamed;
    if (events) events("usb:progress", progress_payload(position, total));
  }
  if (seams.sweep) seams.sweep(root);
  if (events) events("usb:done", done_payload(summary));
  return summary;
}

}  // namespace tn::usb
