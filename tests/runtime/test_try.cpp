/*
 * Checks TN_TRY and TN_TRY_MAP on std::expected: inside an expression each gives the success
 * value, and on failure it makes the enclosing function return the first error; TN_TRY_MAP first
 * passes that error through a mapping function.
 */
#include "core/runtime/try.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Result = std::expected<int, std::string>;

Result number(int n) {
  if (n < 0) return std::unexpected("negative");
  return n;
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected("refused");
  return {};
}

struct Wrapped {
  std::string why;
  bool operator==(const Wrapped&) const = default;
};
Wrapped wrap(std::string why) { return {"wrapped " + why}; }

Result sum(int a, int b, bool ok) {
  TN_TRY(check(ok));
  const int first = TN_TRY(number(a));
  return first + TN_TRY(number(b));
}

// mapped(4) doubles 4 to 8, while mapped(-1) has wrap turn "negative" into Wrapped{"wrapped
// negative"}, the function's own error type.
std::expected<int, Wrapped> mapped(int a) { return TN_TRY_MAP(number(a), wrap) * 2; }

TEST(Try, GivesTheValueOrReturnsTheFirstError) {
  EXPECT_EQ(sum(2, 3, true), 5);
  EXPECT_EQ(sum(-2, 3, true), std::unexpected("negative"));
  EXPECT_EQ(sum(2, -3, true), std::unexpected("negative"));
  EXPECT_EQ(sum(2, 3, false), std::unexpected("refused"));
  EXPECT_EQ(mapped(4), 8);
  EXPECT_EQ(mapped(-1), std::unexpected(Wrapped{"wrapped negative"}));
}

}  // namespace
