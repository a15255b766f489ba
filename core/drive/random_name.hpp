#pragma once
// Fresh random names for the files the format passes between the two programs.
#include <string>

namespace tn::drive {

// A version-4 UUID from the system's random source, as 32 lower-case hexadecimal digits without
// hyphens. A random source that fails is an unexpected failure (UnexpectedFailure).
std::string random_uuid_hex();

}  // namespace tn::drive
