// Small fixtures shared by the engine tests.
#pragma once

#include "base/tests/test_support.hpp"

namespace qx11::testing_support {

// A fresh temporary folder per test, removed afterwards.
class TempDir : public base::testing::ScopedTempDir {
 public:
  TempDir() : base::testing::ScopedTempDir("qx11-test") {}
};

}  // namespace qx11::testing_support
