#pragma once
// The updater's way to the download site over our HTTP client: HTTPS only (plain http only to a
// loopback host, as the client allows it for tests), the body gathered piece by piece with the
// announced length reported with each piece, up to a bound.
#include <memory>
#include <stop_token>

#include "core/http/http_client.hpp"
#include "core/update/updater.hpp"

namespace tn::update {

class HttpUpdateFetcher : public UpdateFetcher {
 public:
  explicit HttpUpdateFetcher(std::shared_ptr<const http::HttpClient> client, std::stop_token stop = {})
      : client_(std::move(client)), stop_(std::move(stop)) {}

  std::expected<Reply, Failure> get(const std::string& url, std::uint64_t max_bytes, const OnPiece& on_piece) override;

 private:
  std::shared_ptr<const http::HttpClient> client_;
  std::stop_token stop_;
};

}  // namespace tn::update
