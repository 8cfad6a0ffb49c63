// Loaded tools of a branch, tool_load answers and the keyword shortlist.
#include <gtest/gtest.h>

#include "journal_format.hpp"
#include "tool_declarations.hpp"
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

std::vector<std::string> names(const std::vector<kc::Json>& declarations) {
  std::vector<std::string> out;
  for (const auto& d : declarations) out.push_back(*stringMember(*d.find("function"), "name"));
  return out;
}

TEST(NativeToolDeclarations, TableFiltersAndLazySelection) {
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  auto all = NSR::toolDeclarations(true);
  ASSERT_EQ(all.size(), 31u);
  EXPECT_EQ(names(all).front(), "tool_load");
  EXPECT_EQ(names(all)[1], "task_handoff");
  EXPECT_EQ(names(all).back(), "vision");
  for (const auto& d : all) {
    const kc::Json& params = *d.find("function")->find("parameters");
    const std::string name = *stringMember(*d.find("function"), "name");
    const bool none = name == "ls" || name == "memory_replace" || name == "memory_remove" || name == "sessions_list" ||
                      name == "skill_get" || name == "get_goal" || name == "update_goal" || name == "gpu_lock_status";
    EXPECT_EQ(params.find("required") == nullptr, none) << name;
  }
  auto child = names(NSR::toolDeclarations(false));
  EXPECT_EQ(std::count(child.begin(), child.end(), "subagent"), 0);
  EXPECT_EQ(child.size(), 30u);
  ::setenv("APP_SANDBOX_CONTAINER_ID", "box", 1);
  auto boxed = names(NSR::toolDeclarations(true));
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  EXPECT_EQ(std::count(boxed.begin(), boxed.end(), "bash") + std::count(boxed.begin(), boxed.end(), "gpu_lock_run"), 0);
  EXPECT_EQ(std::count(boxed.begin(), boxed.end(), "gpu_lock_status"), 1);

  // Core tools always; "image_generate" only as an extra name; "memory_add" once used.
  SessionContext context;
  auto core = names(NSR::lazyToolDeclarations(context, {"image_generate", "mcp__x__y"}, true));
  EXPECT_EQ(core.size(), 15u);
  EXPECT_EQ(core.back(), "image_generate");
  kc::Json used;
  std::string error;
  ASSERT_TRUE(kc::parse_json(R"({"role":"assistant","content":[{"type":"toolCall","id":"1","name":"memory_add","arguments":{}}]})",
                             used, error));
  context.messages.push_back(used);
  auto withUsed = names(NSR::lazyToolDeclarations(context, {}, true));
  EXPECT_EQ(std::count(withUsed.begin(), withUsed.end(), "memory_add"), 1);
}

}  // namespace
}  // namespace velinto::native
