#pragma once
// Turns one file on disk into the bytes of its TNE1 object in a single sequential pass: the
// plaintext is hashed (SHA-256) and encrypted, and the object bytes are hashed (MD5) as they go
// out in pieces of at most 64 KiB.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/tne1/format.hpp"
#include "core/tne1/progress_clock.hpp"

namespace tn::tne1 {

inline constexpr std::size_t kMaxPiece = 65536;

// What the encrypting worker reports when it cannot produce the object.
struct WorkerError {
  enum class Kind {
    NotFound,       // the file is missing
    Os,             // any other failure to open or read, with the system's text
    UnexpectedEnd,  // the file ended before a chunk was complete
    Changed,        // the file's size or contents are not the expected ones ("changed")
    Stopped,        // the receiver of the pieces went away ("stopped")
    Other,          // the text of a Tne1Error
  };
  Kind kind;
  std::string text;
  bool operator==(const WorkerError&) const = default;
};

inline constexpr std::string_view kChangedText = "changed";
inline constexpr std::string_view kStoppedText = "stopped";

struct EncryptInput {
  std::filesystem::path path;
  Bytes key;  // the job's data key; never logged
  std::string object_id;
  std::string sha256;      // expected, 64 lower-case hexadecimal digits
  std::uint64_t size = 0;  // expected
  std::uint64_t chunk_size = 0;
};

// Hands one piece of object bytes on, waiting while there is no room; false when nobody takes
// pieces any more.
using PieceSink = std::function<bool(Bytes&& piece)>;

// The MD5 of exactly the bytes handed to `send` (header included), or why the object could not be
// made. Stamps `clock` after every piece of chunk data accepted.
std::expected<std::string, WorkerError> encrypt_file(const EncryptInput& input, ProgressClock& clock,
                                                     const PieceSink& send);

}  // namespace tn::tne1
