// The newest model and thinking level of a journal, read backwards from its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/settings/keychain.hpp"
#include "base/tests/temp_dir.hpp"
#include "model_state.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

const std::string kHead = R"({"type":"session","version":3,"id":"s1","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/w"})";
std::string line(const std::string& type, const std::string& extra) {
  return R"({"type":")" + type + R"(","id":"x","parentId":null,"timestamp":"2026-01-02T03:04:05.678Z")" + extra + "}";
}
std::string assistant(const std::string& provider, const std::string& model) {
  return line("message", R"(,"message":{"role":"assistant","content":"hi","provider":")" + provider + R"(","model":")" + model + R"("})");
}
std::string modelChange(const std::string& provider, const std::string& model) {
  return line("model_change", R"(,"provider":")" + provider + R"(","modelId":")" + model + R"(")");
}
std::string thinking(const std::string& level) { return line("thinking_level_change", R"(,"thinkingLevel":")" + level + R"(")"); }
const std::string kUser = line("message", R"(,"message":{"role":"user","content":"go"})");

class NativeModelState : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("PI_CODING_AGENT_DIR");
    ::unsetenv("OPENAI_API_KEY");
    settings::VelintoKeychain::useStore(settings::makeFileSecretStore(dir_.path() / "keys"));
    std::filesystem::create_directories(agentDir());
    std::ofstream(std::filesystem::path(agentDir()) / "models.json") << R"({"providers":{"openai":{"apiKey":"sk-test"}}})";
  }
  std::string agentDir() const { return (dir_.path() / "agent").string(); }
  std::optional<std::string> stateOf(const std::vector<std::string>& lines, const std::string& tail = "") {
    auto file = dir_.path() / "j.jsonl";
    std::ofstream out(file, std::ios::trunc | std::ios::binary);
    out << kHead << "\n";
    for (const auto& l : lines) out << l << "\n";
    out << tail;
    out.close();
    return NSR::findLatestModelState(file, agentDir());
  }
  base::testing::ScopedTempDir dir_{"native-model-state"};
};

TEST_F(NativeModelState, NewestSelectionAndThinkingLevel) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* want;  // the record, or "-" for none
  };
  const std::vector<Case> cases = {
      {"thinking then an assistant answer",
       {modelChange("openai", "older"), thinking("high"), assistant("openai", "gpt-x"), kUser},
       R"({"type":"model_state","thinkingLevel":"high","model":{"provider":"openai","id":"gpt-x","name":"gpt-x","reasoning":true,"authenticated":true}})"},
      {"a model change after the last answer",
       {assistant("openai", "gpt-x"), modelChange("nobody", "m-fast")},
       R"({"type":"model_state","thinkingLevel":"off","model":{"provider":"nobody","id":"m-fast","name":"m-fast","reasoning":false,"authenticated":false}})"},
      {"an answer with an empty provider is passed over",
       {modelChange("openai", "Fast-one"), assistant("", "gpt-x"), modelChange("openai", "")},
       R"({"type":"model_state","thinkingLevel":"off","model":{"provider":"openai","id":"Fast-one","name":"Fast-one","reasoning":true,"authenticated":true}})"},
      {"a direct variant in capitals",
       {modelChange("openai", "X-DIRECT")},
       R"({"type":"model_state","thinkingLevel":"off","model":{"provider":"openai","id":"X-DIRECT","name":"X-DIRECT","reasoning":false,"authenticated":true}})"},
      {"a local provider in other letter case, unknown to the local list",
       {assistant("Velinto-Local-ollama-11434", "qwen")},
       R"({"type":"model_state","thinkingLevel":"off","model":{"provider":"Velinto-Local-ollama-11434","id":"qwen","name":"qwen","reasoning":false,"authenticated":false}})"},
      {"only a thinking level", {thinking("low"), kUser}, R"({"type":"model_state","thinkingLevel":"low"})"},
      {"neither", {kUser, "not json at all"}, "-"},
      {"the header alone", {}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stateOf(c.lines).value_or("-"), c.want);
  }
  EXPECT_FALSE(NSR::findLatestModelState(dir_.path() / "missing.jsonl", agentDir()));
  std::ofstream(dir_.path() / "empty.jsonl").close();
  EXPECT_FALSE(NSR::findLatestModelState(dir_.path() / "empty.jsonl", agentDir()));
}

// A thinking level far before the end is found in a later chunk; a record cut in half at a
// chunk start is not read as a line.
TEST_F(NativeModelState, ChunksBackwardsAcrossLongJournals) {
  std::vector<std::string> lines = {thinking("xhigh")};
  const std::string filler = line("message", R"(,"message":{"role":"user","content":")" + std::string(100000, 'f') + R"("})");
  for (int i = 0; i < 8; ++i) lines.push_back(filler);
  lines.push_back(assistant("nobody", "m"));
  auto record = stateOf(lines, R"({"type":"model_change","provider":"cut)");
  EXPECT_EQ(record.value_or("-"),
            R"({"type":"model_state","thinkingLevel":"xhigh","model":{"provider":"nobody","id":"m","name":"m","reasoning":true,"authenticated":false}})");

  // The chunk scan on its own: the partial first line moves the boundary to its line feed.
  const std::string chunk = "tail of a longer line\n" + thinking("low") + "\n";
  ModelStateScan scan;
  scan.boundary = 1000;
  NativeSessionStore::scanModelStateChunk(chunk, 1000, scan);
  EXPECT_EQ(scan.boundary, 1000 + 21);
  EXPECT_EQ(scan.thinkingLevel.value_or("-"), "low");
  ModelStateScan whole;
  whole.boundary = 500;
  NativeSessionStore::scanModelStateChunk(thinking("high"), 500, whole);  // no line feed: one line
  EXPECT_EQ(whole.boundary, 500);
  EXPECT_EQ(whole.thinkingLevel.value_or("-"), "high");
}

}  // namespace
}  // namespace velinto::native
