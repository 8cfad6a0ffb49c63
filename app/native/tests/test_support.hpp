// Helpers shared by the session store tests: a private agent directory per test, journal
// text written by hand, and whole-file reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings/keychain.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/tests/test_support.hpp"
#include "session_index.hpp"
#include "session_paths.hpp"

namespace velinto::native::testing {

inline std::string readFile(const std::filesystem::path& p) { return base::testing::read_file(p); }

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  base::testing::write_file(p, text);
}

inline void appendFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

inline const char* kHeader = R"({"type":"session","version":3,"id":"s1","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/w"})";

inline std::string entryLine(const std::string& id, const std::string& parent, const std::string& type = "message",
                             const std::string& extra = R"(,"message":{"role":"user","content":"hi"})") {
  std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return R"({"type":")" + type + R"(","id":")" + id + R"(","parentId":)" + p +
         R"(,"timestamp":"2026-01-02T03:04:05.678Z")" + extra + "}";
}

// A journal with a header and a chain of `n` user messages e1..en.
inline std::string chainJournal(int n, const std::string& pad = "") {
  std::string text = std::string(kHeader) + "\n";
  for (int i = 1; i <= n; ++i) {
    text += entryLine("e" + std::to_string(i), i == 1 ? "" : "e" + std::to_string(i - 1), "message",
                      R"(,"message":{"role":"user","content":"hi)" + pad + R"("})") + "\n";
  }
  return text;
}

// Every test starts with empty process-wide caches.
inline void resetStoreCaches() {
  NativeSessionStore::clearIndexCache();
  sessionPathRegistry().clear();
}

// Model readiness reads the Keychain: tests keep theirs in a private folder.
inline void useFileKeychain(const std::filesystem::path& folder) {
  settings::VelintoKeychain::useStore(settings::makeFileSecretStore(folder));
}

}  // namespace velinto::native::testing
