#pragma once
// The early return on a failed std::expected, written once for the whole core:
//
//   auto row = TN_TRY(statement.step());          // the value, or return its error
//   TN_TRY(db.set_job_state(id, state));          // a void step the same way
//   TN_TRY_MAP(db.load_job(id), store_error);     // the error passed through a mapping first
//
// Both are GNU statement expressions (g++ and clang have them); the enclosing function must
// return a std::expected whose error type the (mapped) error converts to.
#include <expected>
#include <utility>

#define TN_TRY(expr)                                             \
  __extension__({                                                \
    auto tn_try_result_ = (expr);                                \
    if (!tn_try_result_) {                                       \
      return std::unexpected(std::move(tn_try_result_).error()); \
    }                                                            \
    *std::move(tn_try_result_);                                  \
  })

#define TN_TRY_MAP(expr, map)                                         \
  __extension__({                                                     \
    auto tn_try_result_ = (expr);                                     \
    if (!tn_try_result_) {                                            \
      return std::unexpected(map(std::move(tn_try_result_).error())); \
    }                                                                 \
    *std::move(tn_try_result_);                                       \
  })
