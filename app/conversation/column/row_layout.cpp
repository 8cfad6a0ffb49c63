#include "app/conversation/column/row_layout.hpp"

#include <cstdio>

#include "app/conversation/text_util.hpp"
#include "app/transcript/action_formatting.hpp"

namespace velinto::conversation::column {

namespace {

constexpr std::size_t kDirectorTextLimit = 8192;

std::string modelLabel(const ConversationItem::Assistant& reply, const RowAuthor& author, const RowEnvironment& env) {
  if (!author.author || author.authorIsEarlier) return {};
  std::string label = reply.model.value_or(env.defaultAssistantModelName);
  if (label == "Assistant" || lowercased(label) == lowercased(author.author->displayName)) return {};
  return label;
}

std::optional<std::string> usageText(const std::optional<UsageValue>& usage) {
  if (!usage) return std::nullopt;
  auto total = transcript::tokens(usage->effectiveTotal());
  if (!usage->effectiveTotal() || !total) return std::nullopt;
  std::optional<std::string_view> currency;
  if (usage->currency) currency = *usage->currency;
  if (auto cost = transcript::cost(usage->cost, currency)) return *total + " \u00b7 " + *cost;
  return total;
}

}  // namespace

std::string byteCount(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) std::snprintf(buf, sizeof buf, "%.0f %s", value, units[unit]);
  else std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

std::string directorUrl(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "zantheric-talk://director/draft?text=";
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

RowLayout rowLayout(const ConversationItem& item, const RowFacts& facts, const RowAuthor& author,
                    const RowEnvironment& env) {
  RowLayout row;
  row.targetId = "turn.target." + transcript::shortKey(item.id);
  if (std::holds_alternative<ConversationItem::ActivityGroup>(item.role)) {
    row.kind = RowLayout::Kind::rollup;
    row.rollupId = item.id;
    return row;
  }
  if (std::holds_alternative<SprintBoundary>(item.role)) {
    row.kind = RowLayout::Kind::sprint;
    return row;
  }
  row.kind = RowLayout::Kind::message;
  auto& avatar = row.avatar;
  auto agentAvatar = [&] {
    if (author.author) {
      avatar.agentMark = true;
      avatar.size = 14.5;
    } else {
      avatar.symbol = "sparkle";
      avatar.semibold = true;
    }
  };

  std::string usageShown;  // the usage part, when the footer shows one
  if (auto* user = std::get_if<ConversationItem::User>(&item.role)) {
    (void)user;
    row.body = RowLayout::Body::user;
    row.isUser = true;
    avatar.symbol = "person.fill";
  } else if (auto* reply = std::get_if<ConversationItem::Assistant>(&item.role)) {
    row.body = RowLayout::Body::assistant;
    agentAvatar();
    const std::string text = trimmed(reply->text);
    row.showsProse = !text.empty() || item.hasMedia();
    if (!reply->tools.empty()) {
      row.showsInlineRollup = true;
      row.inlineRollupId = "inline:" + item.id;
      row.inlineRollupIsLast = facts.isLastInTranscript && text.empty();
    }
    if (reply->error && !reply->error->empty()) {
      row.note = reply->error;
      row.noteIsTerminal = facts.isLastInTranscript && !facts.liveStatus;
    }
    row.offersDirector = env.directorInstalled && !facts.isStreamingProse && !text.empty() &&
                         text.size() <= kDirectorTextLimit;
  } else if (std::holds_alternative<SideAnswerItem>(item.role)) {
    row.body = RowLayout::Body::sideAnswer;
    avatar.symbol = "bubble.left.and.bubble.right.fill";
    avatar.size = 13;
  } else if (auto* notice = std::get_if<ConversationItem::Notice>(&item.role)) {
    row.body = RowLayout::Body::notice;
    avatar.symbol = item.hasMedia() ? "photo" : "info.circle";
    row.heading = notice->title;
    row.headingTime = item.timestamp;
  } else if (auto* checkpoint = std::get_if<Checkpoint>(&item.role)) {
    row.body = RowLayout::Body::checkpoint;
    avatar.symbol = "arrow.triangle.2.circlepath";
    row.heading = "Context checkpoint";
    row.headingTime = item.timestamp;
    row.checkpointText = std::to_string(checkpoint->messages) + " messages \u00b7 " + byteCount(checkpoint->digestBytes);
  } else if (std::holds_alternative<ToolCall>(item.role)) {
    row.body = RowLayout::Body::none;
    row.showsInlineRollup = true;
    row.inlineRollupId = "tool:" + item.id;
    row.inlineRollupIsLast = facts.isLastInTranscript;
    agentAvatar();
  }

  if (row.body == RowLayout::Body::user || row.body == RowLayout::Body::assistant) {
    RowLayout::Footer footer;
    std::vector<std::string> parts;
    if (auto* reply = std::get_if<ConversationItem::Assistant>(&item.role)) {
      if (auto label = modelLabel(*reply, author, env); !label.empty()) parts.push_back(label);
      if (reply->tools.empty())
        if (auto usage = usageText(item.usage)) {
          parts.push_back(*usage);
          footer.usageId = "turn.usage." + transcript::shortKey(item.id);
        }
    }
    if (item.timestamp && !item.timestamp->empty()) parts.push_back(*item.timestamp);
    for (std::size_t i = 0; i < parts.size(); ++i) footer.parts += (i ? "   " : "") + parts[i];
    if (auto run = transcript::duration(facts.runMs)) {
      footer.run = run;
      footer.runHelp = "This run took " + transcript::spokenDuration(facts.runMs);
    }
    footer.streamingDot = facts.isStreamingProse;
    row.footer = footer;
  }
  return row;
}

}  // namespace velinto::conversation::column
