/*
 * Maps each failure kind to a fixed message for the user.
 */
#include "core/tne1/tne1_error.hpp"

namespace tn::tne1 {

std::string_view Tne1Error::text() const {
  switch (kind) {
    case Kind::BadKey: return "the data key must be 32 bytes";
    case Kind::BadHeader: return "not a Threadnest encrypted object";
    case Kind::BadChunk: return "a chunk has the wrong size";
    case Kind::Authentication: return "encrypted data failed authentication";
  }
  // Reached only by a Kind value outside the four enumerators, which then reads as the chunk-size
  // message.
  return "a chunk has the wrong size";
}

}  // namespace tn::tne1
