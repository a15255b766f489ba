#pragma once
// The data files compiled into the program (generated from data/ at build time).

#include <string_view>

namespace tn::data::embedded {

// The bytes of the named file ("usb-profiles.json"); empty for a name we do not carry.
std::string_view file_text(std::string_view name);

}  // namespace tn::data::embedded
