#include "core/import/upload_body_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tn::import {

UploadBodyStream::UploadBodyStream(runtime::Receiver<tne1::PieceItem> pieces, std::uint64_t total,
                                   std::shared_ptr<tne1::ProgressClock> clock)
    : pieces_(std::move(pieces)), total_(total), clock_(std::move(clock)) {}

void UploadBodyStream::all_handed_over() {
  clock_->stamp();
  clock_->set_all_sent();
}

api::BodySource::Piece UploadBodyStream::read(std::span<char> buffer) {
  while (offset_ == current_.size()) {
    if (failed_) return {State::Error, 0};
    if (ended_) return {State::End, 0};
    auto item = pieces_.try_recv();
    if (!item) {
      if (item.error() == runtime::WaitError::Empty) return {State::Wait, 0};
      ended_ = true;
      all_handed_over();
      return {State::End, 0};
    }
    clock_->stamp();
    if (std::holds_alternative<tne1::PieceFailure>(*item)) {
      failed_ = true;
      return {State::Error, 0};
    }
    current_ = std::move(std::get<tne1::Bytes>(*item));
    offset_ = 0;
    handed_ += current_.size();
    if (handed_ >= total_) all_handed_over();
  }
  const std::size_t n = std::min(buffer.size(), current_.size() - offset_);
  std::memcpy(buffer.data(), current_.data() + offset_, n);
  offset_ += n;
  return {State::Data, n};
}

}  // namespace tn::import
