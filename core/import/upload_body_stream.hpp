#pragma once
// The request body of one upload attempt: the object's pieces as the encrypting worker puts them
// into the piece channel. Every piece taken counts as progress on the attempt's clock, and the
// clock learns when the whole object has been handed to the HTTP client.
#include <cstdint>
#include <memory>
#include <span>

#include "core/http/http_client.hpp"
#include "core/runtime/channel.hpp"
#include "core/tne1/encrypt_file_worker.hpp"
#include "core/tne1/progress_clock.hpp"

namespace tn::import {

class UploadBodyStream final : public http::BodySource {
 public:
  UploadBodyStream(runtime::Receiver<tne1::PieceItem> pieces, std::uint64_t total,
                   std::shared_ptr<tne1::ProgressClock> clock);

  // Never blocks: Wait when the worker has nothing ready yet, Error for the worker's failure
  // item, End once the channel has ended.
  Piece read(std::span<char> buffer) override;

  std::uint64_t handed_over() const { return handed_; }

 private:
  void all_handed_over();

  runtime::Receiver<tne1::PieceItem> pieces_;
  std::uint64_t total_;
  std::shared_ptr<tne1::ProgressClock> clock_;
  tne1::Bytes current_;
  std::size_t offset_ = 0;
  std::uint64_t handed_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace tn::import
