#include "app/transcript/action_category.hpp"

#include <string>

#include "app/conversation/text_util.hpp"

namespace velinto::transcript {
namespace {

struct Named {
  std::string_view name;
  ActionCategory category;
};

constexpr Named kTools[] = {
    {"read", ActionCategory::read}, {"fast_read", ActionCategory::read}, {"skill_get", ActionCategory::read},
    {"skill_resource", ActionCategory::read}, {"skill_load", ActionCategory::read},
    {"write", ActionCategory::write}, {"fast_write", ActionCategory::write}, {"edit", ActionCategory::write},
    {"bash", ActionCategory::shell}, {"bashExecution", ActionCategory::shell}, {"codemode", ActionCategory::shell},
    {"gpu_lock_run", ActionCategory::shell}, {"skill_run", ActionCategory::shell},
    {"grep", ActionCategory::search}, {"find", ActionCategory::search}, {"ls", ActionCategory::search},
    {"memory_search", ActionCategory::search}, {"session_search", ActionCategory::search},
    {"skill_find", ActionCategory::search}, {"skill_catalog", ActionCategory::search},
    {"subagent", ActionCategory::agent}, {"agent_spawn", ActionCategory::agent}, {"agent_wait", ActionCategory::agent},
    {"agent_status", ActionCategory::agent}, {"agent_list", ActionCategory::agent}, {"agent_steer", ActionCategory::agent},
    {"agent_interrupt", ActionCategory::agent}, {"workspace_read", ActionCategory::agent},
    {"session_send", ActionCategory::agent}, {"session_reply", ActionCategory::agent},
    {"session_messages", ActionCategory::agent}, {"sessions_list", ActionCategory::agent},
    {"image_generate", ActionCategory::media}, {"image_edit", ActionCategory::media},
    {"video_generate", ActionCategory::media}, {"restrel_video", ActionCategory::media},
    {"restrel_configure", ActionCategory::media}, {"vision", ActionCategory::media},
    {"media_inspect", ActionCategory::media}, {"media_finish", ActionCategory::media},
};

constexpr std::string_view kRaw[] = {"read", "write", "shell", "search", "agent", "media", "other"};
constexpr std::string_view kLabels[] = {"Read", "Write", "Shell", "Search", "Agents", "Media", "Other"};

}  // namespace

std::string_view rawValue(ActionCategory category) { return kRaw[static_cast<int>(category)]; }

std::optional<ActionCategory> actionCategoryFromRaw(std::string_view raw) {
  for (auto c : kAllActionCategories) {
    if (rawValue(c) == raw) return c;
  }
  return std::nullopt;
}

std::string_view label(ActionCategory category) { return kLabels[static_cast<int>(category)]; }

ActionCategory categorize(std::string_view toolName) {
  const std::string name = conversation::trimmed(toolName);
  for (const auto& t : kTools) {
    if (t.name == name) return t.category;
  }
  return ActionCategory::other;
}

}  // namespace velinto::transcript
