// Small helpers shared by the native core's tests: a temporary folder, fixture paths and
// a parsed view of C documents.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/tests/test_support.hpp"
#include "json/json.hpp"
#include "kestrumcore.h"

namespace kctest {

inline std::string fixture(const std::string& name) {
  return std::string(VELINTO_SOURCE_DIR) + "/native-core/tests/fixtures/" + name;
}

// A temporary folder removed at the end, with string paths for the C interface.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    base::testing::write_file(p, content);
    return p;
  }

 private:
  base::testing::ScopedTempDir dir_{"kctest"};
  std::string path_ = dir_.path().string();
};

// Parses a JSON text the test itself wrote; a parse failure fails the test.
inline kc::Json parse(std::string_view text) {
  kc::Json v;
  std::string err;
  EXPECT_TRUE(kc::parse_json(text, v, err)) << err << ": " << text;
  return v;
}

// Parses a document returned by the C interface and releases it.
inline kc::Json take(char* doc) {
  kc::Json v;
  if (!doc) {
    ADD_FAILURE() << "null document";
    return v;
  }
  std::string err;
  std::string text(doc);
  kc_free(doc);
  EXPECT_TRUE(kc::parse_json(text, v, err)) << text;
  return v;
}

inline std::string error_code(const kc::Json& doc) {
  const kc::Json* e = doc.find("error");
  return e ? kc::string_field(*e, "code", "") : std::string();
}

inline std::string error_message(const kc::Json& doc) {
  const kc::Json* e = doc.find("error");
  return e ? kc::string_field(*e, "message", "") : std::string();
}

}  // namespace kctest
