// Display names of models.
#include <gtest/gtest.h>

#include "model_names.hpp"

namespace velinto::native {
namespace {

TEST(NativeModelNames, Cases) {
  const struct {
    const char* provider;
    const char* model;
    std::optional<std::string> raw;
    const char* want;
  } kCases[] = {
      {"kestrum-auto", "kestrum-auto", std::nullopt, "Automatic"},
      {"kestrum-auto", "other", std::nullopt, "other"},
      {"kestrum-cloud", "KESTRUM-MAX", std::nullopt, "Kestrum Max (Cloud)"},
      {"kestrum", "KESTRUM-MAX", std::nullopt, "Kestrum Max"},
      {"kestrum", "kestrum-max", "Kestrum-Max", "Kestrum Max"},
      {"kestrum", "kestrum-max", "   ", "Kestrum Max"},
      {"kestrum", "kestrum-max", " Big One ", "Big One"},
      {"tavrel", "tavrel-9b", std::nullopt, "Tavrel (tavrel-9b)"},
      {"tavrel", "qwen", std::nullopt, "qwen"},
      {"corvantis", "c-7", std::nullopt, "Corvantis (c-7)"},
      {"corvantis", "corvantis-direct", std::nullopt, "Corvantis (Direct)"},
      {"kestrum-cloud", "tavrel", std::nullopt, "Tavrel"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    EXPECT_EQ(NativeSessionRuntime::humanModelName(c.provider, c.model, c.raw), c.want);
  }
}

}  // namespace
}  // namespace velinto::native
