#pragma once
// The failures of writing or reading a TNE1 object.
#include <string_view>

namespace tn::tne1 {

struct Tne1Error {
  enum class Kind {
    BadKey,          // the data key is not 32 bytes
    BadHeader,       // wrong magic, version or chunk size in a header
    BadChunk,        // a chunk index or length that the object cannot hold
    Authentication,  // a chunk's tag does not verify
  };
  Kind kind;

  std::string_view text() const;
  bool operator==(const Tne1Error&) const = default;
};

}  // namespace tn::tne1
