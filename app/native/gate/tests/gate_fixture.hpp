// A real session journal in a private folder for the gate's tests, and readers of what
// the gate wrote into it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "json/json.hpp"
#include "session_index.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native::gatetest {

inline kc::Json parsed(const std::string& text) {
  kc::Json v;
  std::string error;
  EXPECT_TRUE(kc::parse_json(text, v, error)) << error << " in " << text;
  return v;
}

inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

class GateJournal : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    NativeSessionStore::clearIndexCache();
    NativeTurnCoordinator::shared().resetForTesting();
    session_ = newSession("one", "s1");
  }
  void TearDown() override {
    NativeTurnCoordinator::shared().resetForTesting();
    TempDir::TearDown();
  }

  // A journal with a header and one user message.
  IndexedSession newSession(const std::string& name, const std::string& id, const std::string& userText = "hi") {
    auto path = dir_ / (name + ".jsonl");
    std::ofstream out(path, std::ios::binary);
    out << R"({"type":"session","version":3,"id":")" << id
        << R"(","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/w"})" << "\n"
        << R"({"type":"message","id":"e1","parentId":null,"timestamp":"2026-01-02T03:04:05.678Z","message":{"role":"user","content":")"
        << userText << R"("}})" << "\n";
    out.close();
    return NativeSessionStore::index(path);
  }

  // Every entry of the journal after the header, parsed.
  static std::vector<kc::Json> entries(const IndexedSession& s) {
    std::ifstream in(s.file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<kc::Json> out;
    std::size_t start = text.find('\n');  // after the header
    while (start != std::string::npos) {
      const std::size_t end = text.find('\n', start + 1);
      if (end == std::string::npos) break;  // a line still being written
      if (end > start + 1) out.push_back(parsed(text.substr(start + 1, end - start - 1)));
      start = end;
    }
    return out;
  }

  // The "data" of the custom entries of one custom type, in journal order.
  static std::vector<kc::Json> gateData(const IndexedSession& s, const std::string& customType) {
    std::vector<kc::Json> out;
    for (const auto& e : entries(s)) {
      if (kc::string_field(e, "type", "") == "custom" && kc::string_field(e, "customType", "") == customType) {
        out.push_back(*e.find("data"));
      }
    }
    return out;
  }

  // The keys of an object (the journal writer sorts them; their order carries no meaning).
  static std::set<std::string> keys(const kc::Json& object) {
    std::set<std::string> out;
    for (const auto& m : object.members) out.insert(m.first);
    return out;
  }

  IndexedSession session_;
};

}  // namespace velinto::native::gatetest
