#include "core/update/http_fetcher.hpp"

#include <sys/mman.h>

#include <cstdint>

#include <fmt/format.h>

namespace tn::update {
namespace {

// A package is held whole in memory; on large pages, filling it takes far fewer page faults.
void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

std::expected<UpdateFetcher::Reply, UpdateFetcher::Failure> HttpUpdateFetcher::get(const std::string& url,
                                                                                   std::uint64_t max_bytes,
                                                                                   const OnPiece& on_piece) {
  using Kind = Failure::Kind;
  http::HttpRequest request = http::HttpRequest::get(url);
  // The client ends the reply at the bound, also when only its head announces more.
  request.max_body = max_bytes;
  http::Transfer transfer(client_, std::move(request));
  Reply reply;
  std::optional<std::uint64_t> total;
  bool sized = false;
  std::optional<std::string> sink_failure;
  transfer.receive_body([&](std::uint16_t status, std::string_view piece) {
    // Nothing leaves this sink by an exception (room that cannot be had, a progress hook that
    // fails): the download ends as a failure instead.
    try {
      if (!sized) {
        sized = true;
        total = transfer.announced_length();
        // Only a package we are going to keep is worth the room, and only within the bound (the
        // client has refused a head that announces more); an error page is read as it comes.
        if (status == 200 && total && *total <= max_bytes) {
          reply.body.reserve(*total);
          advise_huge_pages(reply.body.data(), reply.body.capacity());
        }
      }
      // Inserted as bytes of the vector's own type, so that it is one plain copy (from char
      // iterators it goes byte by byte).
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
      reply.body.insert(reply.body.end(), bytes, bytes + piece.size());
      if (status == 200 && on_piece) on_piece(piece.size(), total);
      return true;
    } catch (const std::exception& e) {
      sink_failure = e.what();
    } catch (...) {
      sink_failure = "unknown exception";
    }
    return false;
  });
  auto response = transfer.run(stop_);
  if (!response) {
    if (response.error().cause == http::TransportFailure::Cause::TooLarge)
      return std::unexpected(Failure{Kind::TooLarge, response.error().detail});
    return std::unexpected(Failure{Kind::Broken, fmt::format("no reply ({})", response.error().detail)});
  }
  if (sink_failure)
    return std::unexpected(Failure{Kind::Broken, fmt::format("the reply could not be kept ({})", *sink_failure)});
  if (response->body_failure) {
    if (response->body_failure->cause == http::TransportFailure::Cause::TooLarge) {
      return std::unexpected(Failure{Kind::TooLarge, response->body_failure->detail});
    }
    return std::unexpected(
        Failure{Kind::Broken, fmt::format("the reply broke off ({})", response->body_failure->detail)});
  }
  reply.status = response->status;
  if (!sized) total = transfer.announced_length();
  // curl ends a short body with an error already; a longer one is cut at the announced length.
  if (total && reply.body.size() != *total) {
    return std::unexpected(
        Failure{Kind::Broken, fmt::format("{} bytes came where {} were announced", reply.body.size(), *total)});
  }
  return reply;
}

}  // namespace tn::update
