#include "core/import/upload_body_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tn::import {

UploadBodyStream::UploadBodyStream(runtime::Receiver<tne1::PieceItem> pieces, std::uint64_t total,
                                   std::shared_ptr<tne1::ProgressClock> clock)
    : pieces_(std::move(pieces)), total_(total), clock_(std::move(clock)) {}

void UploadBodyStream::all_handed_over() {
  clock_->stamp();
  clock_->set_all_sent();
}

http::BodySource::Piece UploadBodyStream::read(std::span<char> buffer) {
  // As many pieces as are ready go into one read, so that a larger buffer of the HTTP client
  // goes out in one send.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (offset_ == current_.size()) {
      if (failed_ || ended_) break;
      auto item = pieces_.try_recv();
      if (!item) {
        if (item.error() == runtime::WaitError::Empty) break;
        ended_ = true;
        all_handed_over();
        break;
      }
      clock_->stamp();
      if (std::holds_alternative<tne1::PieceFailure>(*item)) {
        failed_ = true;
        break;
      }
      current_ = std::move(std::get<tne1::Bytes>(*item));
      offset_ = 0;
      handed_ += current_.size();
      if (handed_ >= total_) all_handed_over();
      continue;
    }
    const std::size_t n = std::min(buffer.size() - filled, current_.size() - offset_);
    std::memcpy(buffer.data() + filled, current_.data() + offset_, n);
    offset_ += n;
    filled += n;
  }
  // The bytes taken go first; a failure or the end is told at the next read.
  if (filled != 0) return {State::Data, filled};
  if (failed_) return {State::Error, 0};
  if (ended_) return {State::End, 0};
  return {State::Wait, 0};
}

}  // namespace tn::import
