// Loaded tools of a branch, tool_load answers and the keyword shortlist.
#include <gtest/gtest.h>

#include "tool_shortlists.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

SessionContext contextOf(const std::string& messages) {
  kc::Json list;
  std::string error;
  EXPECT_TRUE(kc::parse_json(messages, list, error)) << error;
  SessionContext c;
  c.messages = list.items;
  return c;
}

TEST(NativeToolShortlists, KeywordShortlist) {
  std::vector<ToolCandidate> media = {{"vision", ""}, {"image_edit", ""}, {"image_generate", ""}};
  EXPECT_EQ(NSR::tokenize("Please generate an image of a cat"), (std::set<std::string>{"please", "generate", "image", "cat"}));
  EXPECT_EQ(NSR::keywordToolShortlist("Please generate an image of a cat", media, 6),
            (std::set<std::string>{"image_generate", "image_edit"}));
  EXPECT_EQ(NSR::keywordToolShortlist("image", media, 1), (std::set<std::string>{"image_edit"}));  // ties by name
  EXPECT_TRUE(NSR::keywordToolShortlist("it is to be or an ox", media, 6).empty());
  std::vector<ToolCandidate> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"tool_" + std::to_string(i), "fetch pages"});
  EXPECT_EQ(NSR::keywordToolShortlist("fetch", ten, 6).size(), 6u);
  EXPECT_EQ(NSR::tokenize("ÉCOLE naïve-café"), (std::set<std::string>{"école", "naïve", "café"}));
}

TEST(NativeToolShortlists, LoadedNames) {
  auto loaded = NSR::loadedToolNames(contextOf(R"([
    {"role":"assistant","content":[{"type":"toolCall","id":"l1","name":"tool_load","arguments":{"names":["mcp__srv"," vision ",""]}},
                                   {"type":"toolCall","id":"k","name":"skill_find","arguments":{}}]},
    {"role":"toolResult","toolCallId":"l1","isError":false,"content":[{"type":"text","text":"Declared now: mcp__srv__a, ,mcp__srv__b ,\nAlready declared: read"}]},
    {"role":"assistant","content":[{"type":"toolCall","id":"l2","name":"tool_load","arguments":{"names":["mcp__srv__exact"]}}]},
    {"role":"toolResult","toolCallId":"l2","isError":false,"interrupted":true,"content":"Declared now: lost"},
    {"role":"assistant","content":[{"type":"toolCall","id":"l3","name":"tool_load","arguments":{"names":["memory_add"]}}]},
    {"role":"toolResult","toolCallId":"l3","content":"Declared now: memory_add"},
    {"role":"assistant","content":[{"type":"toolCall","id":"l4","name":"tool_load","arguments":{"names":["mcp__x__y"]}}]},
    {"role":"toolResult","toolCallId":"l4","isError":false,"content":"ok"}])"));
  EXPECT_EQ(loaded, (std::set<std::string>{"tool_load", "skill_find", "skill_get", "mcp__srv__a", "mcp__srv__b", "vision", "mcp__x__y"}));
  EXPECT_EQ(NSR::optionalToolFamilies(false).size(), 7u);
  auto withControl = NSR::optionalToolFamilies(true, {"velinto_read_surface", "velinto_gpu_queue"}, true);
  EXPECT_EQ(withControl[6].tools, (std::vector<std::string>{"velinto_gpu_queue", "velinto_read_surface"}));
  EXPECT_EQ(withControl.back().tools, (std::vector<std::string>{"gpu_lock_status"}));
  EXPECT_EQ(NSR::coreToolNames().size(), 14u);
}

}  // namespace
}  // namespace velinto::native
