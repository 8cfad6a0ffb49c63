#include "app/transcript/call_detail.hpp"

#include <gtest/gtest.h>

using velinto::conversation::ToolCall;
using velinto::conversation::ToolPhase;
using velinto::conversation::UsageValue;
using namespace velinto::transcript;

namespace {

ToolCall edit(std::string arguments, std::string name = "edit") {
  ToolCall c;
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

std::vector<std::string> shown(const EditDiff& d) {
  std::vector<std::string> out;
  for (const auto& l : d.lines) out.push_back(std::string(l.prefix()) + l.text);
  return out;
}

TEST(EditDiff, Cases) {
  using Lines = std::vector<std::string>;
  const struct { const char* name; ToolCall call; std::optional<Lines> want; } cases[] = {
      {"old and new text", edit(R"({"path":"a.txt","oldText":"one\ntwo","newText":"one\n2"})"), Lines{"-one", "-two", "+one", "+2"}},
      {"snake case keys and file_path", edit(R"({"file_path":"b","old_text":"x","new_text":"y"})"), Lines{"-x", "+y"}},
      {"edits list, top level ignored", edit(R"({"path":"c","edits":[{"oldText":"a","newText":"b"},{"newText":"c"}],"oldText":"z","newText":"z"})"), Lines{"-a", "+b", "+c"}},
      {"empty edits list has no lines", edit(R"({"path":"c","edits":[],"oldText":"z","newText":"z"})"), std::nullopt},
      {"edits with a non-object falls back", edit(R"({"path":"c","edits":[1],"oldText":"p","newText":"q"})"), Lines{"-p", "+q"}},
      {"CR LF gives an empty line between", edit(R"({"path":"d","oldText":"a\r\nb","newText":"c\n"})"), Lines{"-a", "-", "-b", "+c", "+"}},
      {"unicode line separators", edit("{\"path\":\"e\",\"oldText\":\"a\u2028b\u0085c\",\"newText\":\"\"}"), Lines{"-a", "-b", "-c", "+"}},
      {"missing new text", edit(R"({"path":"f","oldText":"a"})"), std::nullopt},
      {"no path", edit(R"({"oldText":"a","newText":"b"})"), std::nullopt},
      {"other tool", edit(R"({"path":"a","oldText":"a","newText":"b"})", "Edit"), std::nullopt},
      {"not JSON", edit("path=a"), std::nullopt},
      {"over 8 KiB", edit(R"({"path":"a","oldText":"a","newText":")" + std::string(8200, 'b') + "\"}"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = editDiff(c.call);
    ASSERT_EQ(d.has_value(), c.want.has_value());
    if (!d) continue;
    EXPECT_EQ(shown(*d), *c.want);
    int added = 0;
    for (const auto& l : d->lines) added += l.isAddition;
    EXPECT_EQ(d->added, added);
    EXPECT_EQ(d->removed, static_cast<int>(d->lines.size()) - added);
  }
  EXPECT_EQ(editDiff(edit(R"({"path":"a.txt","oldText":"x","newText":"y"})"))->path, "a.txt");
}

TEST(DetailMetadata, PhaseTimeTokensCost) {
  ToolCall c;
  EXPECT_EQ(detailMetadataLine(c), std::nullopt);
  c.phase = ToolPhase::unknown;
  c.result = "boom";
  c.isError = true;
  EXPECT_EQ(detailMetadataLine(c), "Failed");
  c.phase = ToolPhase::succeeded;
  c.durationMs = 1500;
  UsageValue u;
  u.input = 1000;
  u.output = 234;
  u.cost = 0.004;
  c.usage = u;
  EXPECT_EQ(detailMetadataLine(c), "Tool time 1.5s \u00b7 1.2k tok \u00b7 $0.0040");
  c.phase = ToolPhase::interrupted;
  c.usage.reset();
  EXPECT_EQ(detailMetadataLine(c), "Interrupted \u00b7 Tool time 1.5s");
}

TEST(DetailResult, BodyByPhase) {
  ToolCall c;
  c.phase = ToolPhase::succeeded;
  c.result = "";
  EXPECT_EQ(resultBody(c), ResultBody::completedEmpty);
  c.phase = ToolPhase::failed;
  EXPECT_EQ(resultBody(c), ResultBody::resultText);
  c.result.reset();
  c.phase = ToolPhase::interrupted;
  EXPECT_EQ(resultBody(c), ResultBody::interruptedBeforeCompletion);
  c.phase = ToolPhase::running;
  EXPECT_EQ(resultBody(c), ResultBody::running);
  c.phase = ToolPhase::unknown;
  EXPECT_EQ(resultBody(c), ResultBody::noResult);
  c.content.push_back(velinto::conversation::ConversationContentPart::makeText("x"));
  EXPECT_EQ(resultBody(c), ResultBody::contentParts);
}

}  // namespace
