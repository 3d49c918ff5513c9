// Test checks for Result and Status: on failure they print the expression
// and the error's text, so a test need not spell the text out itself.
//   ASSERT_OK(store->Save(s));
//   EXPECT_OK(got);
#pragma once

#include <gtest/gtest.h>

#include "core/result.h"

namespace korvane::testing {

template <typename T>
::testing::AssertionResult IsOk(const char* expr, const Result<T>& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << expr << " failed: " << r.error().text();
}

}  // namespace korvane::testing

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::korvane::testing::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::korvane::testing::IsOk, expr)
