#include "app/transcript/call_detail.hpp"

#include <boost/json.hpp>

#include "app/transcript/action_formatting.hpp"
#include "app/transcript/call_row.hpp"
#include "app/transcript/tool_style.hpp"
#include "base/utf8.hpp"

namespace velinto::transcript {
namespace {

namespace json = boost::json;
using conversation::ToolCall;
using conversation::ToolPhase;

std::optional<std::string> textAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Every newline character ends a line: LF, VT, FF, CR, NEL, LS, PS. CR LF gives an empty
// line between; a text ending in a break gives a final empty line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    auto cp = base::utf8::decode(text, i);
    if (!cp) {
      ++i;
      current += "\xEF\xBF\xBD";
      continue;
    }
    if (*cp == 0x0A || *cp == 0x0B || *cp == 0x0C || *cp == 0x0D || *cp == 0x85 || *cp == 0x2028 || *cp == 0x2029) {
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text, start, i - start);
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

void addLines(EditDiff& diff, const std::string& text, bool addition) {
  for (auto& line : splitLines(text)) {
    diff.lines.push_back({addition, std::move(line)});
    (addition ? diff.added : diff.removed) += 1;
  }
}

}  // namespace

std::optional<std::string> detailMetadataLine(const ToolCall& call) {
  std::vector<std::string> parts;
  switch (call.phase) {
    case ToolPhase::requested: parts.push_back("Requested"); break;
    case ToolPhase::running: parts.push_back("Running"); break;
    case ToolPhase::failed: parts.push_back("Failed"); break;
    case ToolPhase::interrupted: parts.push_back("Interrupted"); break;
    case ToolPhase::unknown:
      if (call.result && call.isError) parts.push_back("Failed");
      break;
    case ToolPhase::succeeded: break;
  }
  if (auto d = duration(call.durationMs)) parts.push_back("Tool time " + *d);
  if (call.usage) {
    if (auto t = tokens(call.usage->effectiveTotal())) parts.push_back(*t);
    if (auto c = cost(call.usage->cost, call.usage->currency)) parts.push_back(*c);
  }
  if (parts.empty()) return std::nullopt;
  std::string line = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) line += " \u00b7 " + parts[i];
  return line;
}

std::optional<EditDiff> editDiff(const ToolCall& call) {
  if (call.name != "edit" || call.arguments.size() > ToolDigest::kMaxParsedBytes) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(call.arguments, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  EditDiff diff;
  if (auto p = textAt(o, "path")) diff.path = *p;
  else if (auto fp = textAt(o, "file_path")) diff.path = *fp;
  else return std::nullopt;

  const json::value* edits = o.if_contains("edits");
  const bool editList = edits && edits->is_array() &&
                        std::all_of(edits->as_array().begin(), edits->as_array().end(),
                                    [](const json::value& e) { return e.is_object(); });
  if (editList) {
    for (const auto& e : edits->as_array()) {
      if (auto old = textAt(e.as_object(), "oldText")) addLines(diff, *old, false);
      if (auto add = textAt(e.as_object(), "newText")) addLines(diff, *add, true);
    }
  } else {
    auto old = textAt(o, "oldText");
    if (!old) old = textAt(o, "old_text");
    auto add = textAt(o, "newText");
    if (!add) add = textAt(o, "new_text");
    if (!old || !add) return std::nullopt;
    addLines(diff, *old, false);
    addLines(diff, *add, true);
  }
  if (diff.lines.empty()) return std::nullopt;
  return diff;
}

ResultBody resultBody(const ToolCall& call) {
  if (!call.content.empty()) return ResultBody::contentParts;
  if (call.result) {
    const bool completed = call.phase == ToolPhase::succeeded || (call.phase == ToolPhase::unknown && !call.isError);
    return call.result->empty() && completed ? ResultBody::completedEmpty : ResultBody::resultText;
  }
  if (isInterrupted(call)) return ResultBody::interruptedBeforeCompletion;
  if (isInProgress(call)) return ResultBody::running;
  return ResultBody::noResult;
}

}  // namespace velinto::transcript
