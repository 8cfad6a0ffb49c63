// Agent probes and model catalogs: bounded probe runs, each backend's model listing from
// its files or command output, the model records, and model/effort resolution.
#include "bridge/catalog.hpp"

#include "base/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BridgeCatalog : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("CODEX_HOME", (dir_ / "codex").c_str(), 1);
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("CURSOR_API_KEY");
    fs::create_directories(dir_ / "codex");
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    TempDir::TearDown();
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string script(const std::string& body) {
    auto p = dir_ / ("agent-" + std::to_string(++scripts_));
    write(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0700);
    return p.string();
  }
  static std::string ids(const std::vector<CliModelEntry>& list) {
    std::string out;
    for (const auto& e : list) out += e.id + "=" + e.display_name + ";";
    return out;
  }
  std::string saved_home_;
  int scripts_ = 0;
};

TEST_F(BridgeCatalog, ProbeRunsAreBounded) {
  auto big = run_cli_probe("agy", script("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2\n"),
                           {}, 15);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 300000u);
  auto start = std::chrono::steady_clock::now();
  auto slow = run_cli_probe("agy", script("sleep 30 & sleep 30\n"), {}, 1);
  EXPECT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto killed = run_cli_probe("agy", script("kill -9 $$\n"), {}, 5);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_FALSE(run_cli_probe("agy", (dir_ / "missing").string(), {}, 5));
  auto lossy = run_cli_probe("agy", script("printf 'a\\377b'\n"), {}, 5);
  EXPECT_EQ(lossy->out, "a\xEF\xBF\xBD" "b");
  ::setenv("CLAUDECODE", "1", 1);
  EXPECT_EQ(run_cli_probe("claude", script("printf '%s' \"${CLAUDECODE:-unset}\"\n"), {}, 5)->out, "unset");
  EXPECT_EQ(run_cli_probe("codex", script("printf '%s' \"${CLAUDECODE:-unset}\"\n"), {}, 5)->out, "1");
  ::unsetenv("CLAUDECODE");
}

TEST_F(BridgeCatalog, CodexListing) {
  CliModelCatalog c("codex", "/nonexistent/codex");
  auto list = c.list_backend_models();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(ids(list), "default=Codex (default);");
  EXPECT_EQ(list[0].context_window, 272000u);
  EXPECT_EQ(list[0].reasoning, true);
  write(dir_ / "codex" / "models_cache.json",
        R"({"models":[{"slug":"a","visibility":"list","context_window":1000},{"slug":"b"},{"slug":"c","visibility":"hide"}]})");
  write(dir_ / "codex" / "config.toml", "[profile]\nmodel = \"late\"\n");
  EXPECT_EQ(ids(c.list_backend_models()), "a=a;");
  write(dir_ / "codex" / "models_cache.json", R"({"models":[{"slug":"a"},{"id":"b","display_name":" B "}]})");
  write(dir_ / "codex" / "config.toml", "model = 'gpt-x'\n[t]\n");
  EXPECT_EQ(ids(c.list_backend_models()), "a=a;b=B;gpt-x=gpt-x;");
}

TEST_F(BridgeCatalog, ClaudeListing) {
  CliModelCatalog c("claude", "/nonexistent/claude");
  EXPECT_EQ(ids(c.list_backend_models()), "opus=Claude Opus (latest);sonnet=Claude Sonnet (latest);haiku=Claude Haiku (latest);");
  write(dir_ / ".claude.json",
        R"({"additionalModelCostsCache":{"claude-opus-4-1-20250805":{},"claude-opus-4-20250514":{},"claude-sonnet-4-5-20250929":{}}})");
  write(dir_ / ".claude" / "settings.json", R"({"model":"opus"})");
  EXPECT_EQ(ids(c.list_backend_models()),
            "claude-opus-4-1-20250805=Claude Opus 4.1;claude-sonnet-4-5-20250929=Claude Sonnet 4.5;");
  EXPECT_LT(model_version_key("claude-opus-4-20250514"), model_version_key("claude-opus-4-1-20250805"));
}

TEST_F(BridgeCatalog, CursorAndAgyListingsAndRecords) {
  CliModelCatalog cursor("cursor", script("if [ \"$1\" = --list-models ]; then printf 'Available models\\nauto - Auto (current)\\n"
                                          "gpt-5 - GPT-5\\n* bad id here\\n'; fi\n"));
  EXPECT_EQ(ids(cursor.list_backend_models()), "auto=Auto;gpt-5=GPT-5;");
  CliModelCatalog logged_out("cursor", script("echo 'Not logged in'\n"));
  EXPECT_TRUE(logged_out.list_backend_models().empty());
  EXPECT_FALSE(logged_out.probe_authenticated(true));
  CliModelCatalog agy("agy", script("printf 'Fetching...\\nX-high\\tX High\\nX-low\\n'\n"));
  auto records = agy.build_model_records(false);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("owned_by"), "google-antigravity");
  EXPECT_EQ(records[0].at("context_window"), 1000000);
  EXPECT_EQ(records[1].at("display_name"), "X-low");
  EXPECT_FALSE(records[0].as_object().contains("reasoning"));
  EXPECT_TRUE(agy.probe_authenticated(false));
}

TEST_F(BridgeCatalog, ModelAndEffortResolution) {
  CliModelCatalog agy("agy", script("printf 'X-high\\nX-low\\nY-high\\nW\\n'\n"));
  CliModelCatalog empty("agy", script("exit 1\n"));
  CliModelCatalog codex("codex", "/nonexistent");
  using O = std::optional<std::string>;
  const struct {
    const char* name;
    std::string backend, default_model;
    CliModelCatalog* catalog;
    std::string model;
    O effort, want_model, want_effort;
  } kCases[] = {
      {"codex max", "codex", "", &codex, "X", O("max"), O("X"), O("xhigh")},
      {"codex default catalog", "codex", "", &codex, "auto", O(), O(), O()},
      {"claude fallback", "claude", "", &empty, "", O("max"), O("sonnet"), O("max")},
      {"agy level variant", "agy", "", &agy, "X", O("low"), O("X-low"), O()},
      {"agy best variant", "agy", "", &agy, "X", O(), O("X-high"), O()},
      {"agy direct", "agy", "", &agy, "X-high", O("low"), O("X-high"), O()},
      {"agy strip level", "agy", "", &agy, "W-medium", O("high"), O("W"), O("high")},
      {"agy kestrum alias", "agy", "Y-high", &agy, "kestrum-agy", O(), O("Y-high"), O()},
      {"agy unknown, default listed", "agy", "W", &agy, "Z", O("low"), O("W"), O()},
      {"agy unknown, default not listed", "agy", "Q", &agy, "Z", O("low"), O("Z"), O("low")},
      {"agy empty catalog", "agy", "", &empty, "auto", O(), O(), O()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [m, e] = resolve_model_and_effort(c.backend, c.default_model, *c.catalog, c.model, c.effort);
    EXPECT_EQ(m, c.want_model);
    EXPECT_EQ(e, c.want_effort);
  }
}

}  // namespace
}  // namespace bridge
