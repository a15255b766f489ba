#include "core/tne1/encrypt_file_worker.hpp"

namespace tn::tne1 {

void encrypt_file_worker(EncryptJob job) {
  auto put = [&job](PieceItem item) {
    if (!job.pieces.send(std::move(item))) return false;
    if (job.on_item) job.on_item();
    return true;
  };
  WorkerResult result = encrypt_file(job.input, *job.clock, [&put](Bytes&& piece) { return put(std::move(piece)); });
  if (!result) put(PieceFailure{result.error().text});
  (void)job.result.send(std::move(result));
  job.pieces.reset();
  if (job.on_item) job.on_item();  // the request sees the channel's end without waiting for a tick
}

runtime::ThreadPool& encrypt_pool() {
  // Never destroyed, like the other pools: no work of ours runs at exit.
  static auto* pool = new runtime::ThreadPool("tn-encrypt", kEncryptThreads);
  return *pool;
}

void start_encrypt_file_worker(EncryptJob job) {
  encrypt_pool().submit([job = std::move(job)]() mutable { encrypt_file_worker(std::move(job)); });
}

}  // namespace tn::tne1
