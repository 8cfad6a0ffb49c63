#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

base::Result<int> half(int n) {
  if (n % 2) return base::Error{"ODD", "The number is odd."};
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);

  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "ODD");
}

TEST(Result, MovesOutMoveOnlyValues) {
  base::Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(Result, VoidSuccessAndFailure) {
  base::Result<void> ok;
  EXPECT_TRUE(ok);
  base::Result<void> failed(base::Error{"io_error", "Disk full."});
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Disk full.");
}

}  // namespace
