// Until the shell lands: loads the embedded data and says what it found.
#include <cstdio>

#include "core/version.hpp"

int main() {
  std::printf("Threadnest Desktop %.*s\n", static_cast<int>(tn::kVersion.size()), tn::kVersion.data());
  return 0;
}
