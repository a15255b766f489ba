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

std::expected<UpdateFetcher::Reply, std::string> HttpUpdateFetcher::get(const std::string& url,
                                                                        const OnPiece& on_piece) {
  api::Transfer transfer(client_, api::HttpRequest::get(url));
  Reply reply;
  std::optional<std::uint64_t> total;
  bool sized = false;
  transfer.receive_body([&](std::uint16_t status, std::string_view piece) {
    if (!sized) {
      sized = true;
      total = transfer.announced_length();
      // Only a package we are going to keep is worth the room; an error page is read as it comes.
      if (status == 200 && total) {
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
  });
  auto response = transfer.run(stop_);
  if (!response) return std::unexpected(fmt::format("no reply ({})", response.error().detail));
  if (response->body_failure)
    return std::unexpected(fmt::format("the reply broke off ({})", response->body_failure->detail));
  reply.status = response->status;
  if (!sized) total = transfer.announced_length();
  // curl ends a short body with an error already; a longer one is cut at the announced length.
  if (total && reply.body.size() != *total) {
    return std::unexpected(fmt::format("{} bytes came where {} were announced", reply.body.size(), *total));
  }
  return reply;
}

}  // namespace tn::update
