#pragma once
// The body of the thread that encrypts one file for one upload attempt. It feeds the object's
// pieces into a bounded channel that the upload request drains, so it blocks whenever the
// network is slower than encryption, and it reports the object's MD5 (or why it failed) once.
// Attempts run it on the encrypt pool's threads, which stay for the next attempt: starting and
// ending a thread for every small file cost more than encrypting it.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/runtime/channel.hpp"
#include "core/runtime/thread_pool.hpp"
#include "core/tne1/encrypt_file.hpp"
#include "core/tne1/progress_clock.hpp"

namespace tn::tne1 {

// The last item of a channel whose object could not be finished.
struct PieceFailure {
  std::string text;
  bool operator==(const PieceFailure&) const = default;
};
using PieceItem = std::variant<Bytes, PieceFailure>;
using WorkerResult = std::expected<std::string, WorkerError>;

inline constexpr std::size_t kPieceChannelCapacity = 4;

struct EncryptJob {
  EncryptInput input;
  runtime::Sender<PieceItem> pieces;
  // Called after each item has gone into the channel, so that the request reading it need not
  // wait for its next tick to notice. May be empty.
  std::function<void()> on_item;
  std::shared_ptr<ProgressClock> clock;
  runtime::OneshotSender<WorkerResult> result;
};

// Runs to the end of the object or the first failure. On a failure a PieceFailure with its text
// goes into the channel before the result is delivered; the channel closes when this returns.
void encrypt_file_worker(EncryptJob job);

// More threads than the uploads of several runs at their most. A worker beyond them waits for
// one to come free; its attempt's stall limit guards that wait like any other.
inline constexpr std::size_t kEncryptThreads = 64;

// The pool of "tn-encrypt" threads; a worker owns its thread until it returns.
runtime::ThreadPool& encrypt_pool();

// Runs encrypt_file_worker with the job on a thread of the encrypt pool; does not wait for it.
void start_encrypt_file_worker(EncryptJob job);

}  // namespace tn::tne1
