#pragma once
// Where finished log lines go: the daily file in the program, a capture in tests.
#include <string>

namespace tn::log {

class Destination {
 public:
  virtual ~Destination() = default;
  // Takes one finished line (line feed included). Must not block the caller.
  virtual void write_line(std::string line) = 0;
};

}  // namespace tn::log
