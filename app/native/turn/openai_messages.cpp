#include "openai_messages.hpp"

#include <algorithm>
#include <array>

#include "anthropic_messages.hpp"
#include "app/command/command_failure.hpp"
#include "engine/records/member_forms.hpp"
#include "instruction_files.hpp"
#include "journal_format.hpp"
#include "output_bounding.hpp"
#include "system_prompt.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

constexpr std::array<const char*, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr const char* kInterrupted = "[Tool execution was interrupted before completion.]";
constexpr const char* kTavrelIdentity = "you are tavrel, an european generative AI";

bool acceptedImageType(const std::string& type) {
  return std::any_of(kImageTypes.begin(), kImageTypes.end(), [&](const char* t) { return type == t; });
}

bool validBase64(const std::string& data) {
  for (char c : data) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return brisel::records::base64_decode(data).has_value();
}

kc::Json str(const std::string& s) { return kc::Json::string_value(s); }

kc::Json message(const std::string& role, kc::Json content) {
  kc::Json m = kc::Json::object();
  m.put("role", str(role));
  m.put("content", std::move(content));
  return m;
}

kc::Json textPart(const std::string& text) {
  kc::Json p = kc::Json::object();
  p.put("type", str("text"));
  p.put("text", str(text));
  return p;
}

kc::Json sortKeys(const kc::Json& value) {
  if (value.is_object()) {
    std::vector<kc::Json::Member> members;
    for (const auto& [k, v] : value.members) {
      auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      if (same != members.end()) {
        same->second = sortKeys(v);
      } else {
        members.emplace_back(k, sortKeys(v));
      }
    }
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    kc::Json out = kc::Json::object();
    out.members = std::move(members);
    return out;
  }
  if (value.is_array()) {
    kc::Json out = kc::Json::array();
    for (const auto& item : value.items) out.push(sortKeys(item));
    return out;
  }
  return value;
}

std::vector<kc::Json> cleanedBlocks(const kc::Json* content) {
  std::vector<kc::Json> blocks;
  if (content && content->is_array()) {
    for (const kc::Json& b : content->items) blocks.push_back(NSR::sanitizeBlockMetadata(b));
  }
  return blocks;
}

kc::Json userMessage(const kc::Json& m, const std::string& role, bool supportsImages) {
  const kc::Json* content = lastMember(m, "content");
  if (!content || !content->is_array()) return message("user", str(NSR::extractText(content)));
  std::vector<kc::Json> parts;
  bool hasImage = false;
  for (const kc::Json& raw : content->items) {
    kc::Json block = NSR::sanitizeBlockMetadata(raw);
    const std::string* type = block.is_object() ? stringMember(block, "type") : nullptr;
    if (!type) throw CommandFailure("Unsupported user content in session history.");
    if (*type == "text") {
      const std::string* text = stringMember(block, "text");
      if (!text) throw CommandFailure("Invalid text block in session history.");
      if (!text->empty()) parts.push_back(textPart(*text));
    } else if (*type == "image") {
      const std::string* mime = stringMember(block, "mimeType");
      const std::string* data = stringMember(block, "data");
      if (!mime || !data || !acceptedImageType(*mime) || data->empty() || !validBase64(*data)) {
        throw CommandFailure("Invalid image block in session history.");
      }
      if (supportsImages) {
        kc::Json url = kc::Json::object();
        url.put("url", str("data:" + *mime + ";base64," + *data));
        kc::Json part = kc::Json::object();
        part.put("type", str("image_url"));
        part.put("image_url", std::move(url));
        parts.push_back(std::move(part));
        hasImage = true;
      } else {
        parts.push_back(textPart("[Image attachment (" + *mime +
                                 ") omitted because the active model is text-only; call vision(path: ..., prompt: ...) on "
                                 "any retained [Attached image: ...] path if you need to inspect it.]"));
      }
    } else {
      throw CommandFailure("Unsupported user content in session history.");
    }
  }
  (void)role;
  if (hasImage) {
    kc::Json list = kc::Json::array();
    for (auto& p : parts) list.push(std::move(p));
    return message("user", std::move(list));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "\n";
    joined += parts[i].find("text")->text;
  }
  return message("user", str(joined));
}

std::string stringOrEmpty(const kc::Json& m, std::string_view key) {
  const std::string* s = stringMember(m, key);
  return s ? *s : std::string();
}

}  // namespace

std::string NSR::sortedCompactJson(const kc::Json& value) { return kc::write_json_utf8_safe(sortKeys(value)); }

std::string NSR::invalidatedInstructionsBlock(const SessionContext& context, const std::string& cwd,
                                              const std::optional<std::string>& agentDir) {
  auto pending = pendingExternalInstructionFiles(cwd, agentDir, context);
  if (pending.empty()) return {};
  std::string out =
      "\n\n<external_instructions_invalidated>\nMandatory external instruction files are unread, modified on disk, or "
      "dropped by compaction/folding. Read each in full (lines 1..end) before continuing: ";
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i) out += "; ";
    out += pending[i].path + " (" + std::to_string(pending[i].lineCount) + " lines, rev=" + pending[i].revision() + ")";
  }
  return out + "\n</external_instructions_invalidated>";
}

std::vector<kc::Json> NSR::convertToOpenAIMessages(const SessionContext& context, const OpenAIConversionInputs& in) {
  std::string system = buildSystemPrompt(in.cwd, in.agentDir, in.allowSubagent);
  if (in.taskHandoffContext) {
    system += "\n\nCurrent task handoff (private JSON data; use these decisions over older task history):\n" + *in.taskHandoffContext;
  }
  if (in.workContext) system += "\n\n" + *in.workContext;
  const bool hasAssistant = std::any_of(context.messages.begin(), context.messages.end(), [](const kc::Json& m) {
    const std::string* role = stringMember(m, "role");
    return role && *role == "assistant";
  });
  if (hasAssistant) system += invalidatedInstructionsBlock(context, in.cwd, in.agentDir);
  if (in.provider == "tavrel") {
    bool present = system.find(kTavrelIdentity) != std::string::npos;
    for (const kc::Json& m : context.messages) {
      const std::string* role = stringMember(m, "role");
      if (role && *role == "system" && extractText(lastMember(m, "content")).find(kTavrelIdentity) != std::string::npos) {
        present = true;
      }
    }
    if (!present) system += std::string("\n\n") + kTavrelIdentity;
  }

  std::vector<kc::Json> out;
  out.push_back(message("system", str(system)));
  std::vector<std::string> pending;
  auto flush = [&] {
    for (const std::string& id : pending) {
      kc::Json t = message("tool", str(kInterrupted));
      t.put("tool_call_id", str(id));
      out.push_back(std::move(t));
    }
    pending.clear();
  };

  for (const kc::Json& m : context.messages) {
    const std::string* rolePtr = stringMember(m, "role");
    if (!rolePtr) continue;
    const std::string& role = *rolePtr;
    if (role != "toolResult") flush();
    if (role == "system") {
      std::string text = extractText(lastMember(m, "content"));
      if (!text.empty()) out.push_back(message("system", str(text)));
    } else if (role == "user" || role == "custom") {
      out.push_back(userMessage(m, role, in.supportsImages));
    } else if (role == "compactionSummary") {
      out.push_back(message("user", str("The conversation history before this point was compacted into the following "
                                        "summary:\n\n<summary>\n" + stringOrEmpty(m, "summary") + "\n</summary>")));
    } else if (role == "branchSummary") {
      out.push_back(message("user", str("The following is a summary of a branch that this conversation came back from:"
                                        "\n\n<summary>\n" + stringOrEmpty(m, "summary") + "</summary>")));
    } else if (role == "assistant") {
      const kc::Json* content = lastMember(m, "content");
      std::string text = extractText(content);
      std::vector<kc::Json> blocks = cleanedBlocks(content);
      kc::Json calls = kc::Json::array();
      kc::Json thinking = kc::Json::array();
      std::vector<std::string> ids;
      for (const kc::Json& b : blocks) {
        const std::string* type = stringMember(b, "type");
        if (type && *type == "thinking") thinking.push(b);
        if (!type || *type != "toolCall") continue;
        const std::string* id = stringMember(b, "id");
        const std::string* name = stringMember(b, "name");
        const kc::Json* args = lastMember(b, "arguments");
        if (!id || id->empty() || !name || name->empty() || !args || !args->is_object()) {
          throw CommandFailure("Invalid tool call in session history.");
        }
        kc::Json fn = kc::Json::object();
        fn.put("name", str(*name));
        fn.put("arguments", str(sortedCompactJson(*args)));
        kc::Json call = kc::Json::object();
        call.put("id", str(*id));
        call.put("type", str("function"));
        call.put("function", std::move(fn));
        calls.push(std::move(call));
        ids.push_back(*id);
      }
      kc::Json a = kc::Json::object();
      a.put("role", str("assistant"));
      if (!ids.empty()) {
        a.put("content", text.empty() ? kc::Json() : str(text));
        a.put("tool_calls", std::move(calls));
      } else {
        a.put("content", str(text));
      }
      kc::Json piContent = kc::Json::array();
      for (auto& b : blocks) piContent.push(std::move(b));
      a.put("pi_content", std::move(piContent));
      if (!thinking.items.empty()) a.put("pi_thinking", std::move(thinking));
      a.put("pi_provider", str(stringOrEmpty(m, "provider")));
      a.put("pi_api", str(stringOrEmpty(m, "api")));
      a.put("pi_model", str(stringOrEmpty(m, "model")));
      out.push_back(std::move(a));
      pending = std::move(ids);
    } else if (role == "toolResult") {
      const std::string* id = stringMember(m, "toolCallId");
      if (!id || id->empty()) continue;
      auto it = std::find(pending.begin(), pending.end(), *id);
      if (it == pending.end()) continue;
      pending.erase(it);
      const kc::Json* content = lastMember(m, "content");
      std::string text = extractText(content);
      std::string capped = capOversizedToolOutput(text);
      kc::Json piContent = kc::Json::array();
      if (content && content->is_array()) {
        bool changed = capped != text;
        bool placed = false;
        for (const kc::Json& raw : content->items) {
          kc::Json b = sanitizeBlockMetadata(raw);
          const std::string* type = b.is_object() ? stringMember(b, "type") : nullptr;
          if (type && *type == "image" && !in.supportsImages) {
            piContent.push(textPart("[Image tool output omitted because the active model is text-only; call vision(path: "
                                    "..., prompt: ...) on retained files if needed.]"));
          } else if (type && *type == "text" && changed) {
            if (!placed) piContent.push(textPart(capped));
            placed = true;
          } else {
            piContent.push(std::move(b));
          }
        }
      } else {
        piContent.push(textPart(capped));
      }
      kc::Json t = message("tool", str(capped));
      t.put("tool_call_id", str(*id));
      t.put("pi_content", std::move(piContent));
      const kc::Json* isError = lastMember(m, "isError");
      t.put("is_error", kc::Json::boolean_value(isError && isError->is_true()));
      out.push_back(std::move(t));
    }
  }
  flush();
  return out;
}

}  // namespace velinto::native
