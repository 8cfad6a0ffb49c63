// A fresh folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "base/tests/test_support.hpp"

namespace base::testing {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_THROW(dir_ = make_temp_dir("base-test")); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace base::testing
