#pragma once
// The one exception type of the program: a fault of the program itself (never of the user's data)
// that ends the operation and reaches the fatal-problem dialog. Everything else is std::expected.

#include <stdexcept>

namespace tn {

class UnexpectedFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tn
