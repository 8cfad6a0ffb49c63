#include "anthropic_messages.hpp"

#include <array>

#include "app/command/command_failure.hpp"
#include "engine/records/member_forms.hpp"

namespace velinto::native {
namespace {

using command::CommandFailure;

constexpr std::array<const char*, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr std::array<const char*, 7> kThinkingLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

bool acceptedImageType(const std::string& type) {
  for (const char* t : kImageTypes) {
    if (type == t) return true;
  }
  return false;
}

bool validBase64(const std::string& data) { return brisel::records::base64_decode(data).has_value(); }

const std::string* str(const kc::Json& o, std::string_view key) {
  const kc::Json* v = o.find(key);
  return v && v->is_string() ? &v->text : nullptr;
}

kc::Json textBlock(const std::string& text) {
  kc::Json b = kc::Json::object();
  b.put("type", kc::Json::string("text"));
  b.put("text", kc::Json::string_value(text));
  return b;
}

kc::Json imageBlock(const std::string& mediaType, const std::string& data) {
  kc::Json source = kc::Json::object();
  source.put("type", kc::Json::string("base64"));
  source.put("media_type", kc::Json::string_value(mediaType));
  source.put("data", kc::Json::string_value(data));
  kc::Json b = kc::Json::object();
  b.put("type", kc::Json::string("image"));
  b.put("source", std::move(source));
  return b;
}

bool isImageBlock(const kc::Json& b) {
  const std::string* t = str(b, "type");
  return t && *t == "image";
}

// Text and image parts of a user (or journal-less assistant) message.
std::vector<kc::Json> contentBlocks(const kc::Json* content) {
  std::vector<kc::Json> blocks;
  if (!content) return blocks;
  if (content->is_string()) {
    if (!content->text.empty()) blocks.push_back(textBlock(content->text));
    return blocks;
  }
  if (!content->is_array()) return blocks;
  for (const kc::Json& part : content->items) {
    const std::string* type = part.is_object() ? str(part, "type") : nullptr;
    if (!type) throw CommandFailure("Unsupported conversation content for Anthropic.");
    if (*type == "text") {
      const std::string* text = str(part, "text");
      if (!text) throw CommandFailure("Invalid text content.");
      if (!text->empty()) blocks.push_back(textBlock(*text));
    } else if (*type == "image_url") {
      const kc::Json* image = part.find("image_url");
      const std::string* url = image && image->is_object() ? str(*image, "url") : nullptr;
      if (!url || url->rfind("data:", 0) != 0 || url->find(',') == std::string::npos) {
        throw CommandFailure("Unsupported image content.");
      }
      std::size_t comma = url->find(',');
      std::string header = url->substr(5, comma - 5);
      const std::string suffix = ";base64";
      if (header.size() < suffix.size() || header.compare(header.size() - suffix.size(), suffix.size(), suffix) != 0) {
        throw CommandFailure("Unsupported image encoding.");
      }
      std::string mediaType = header.substr(0, header.size() - suffix.size());
      std::string data = url->substr(comma + 1);
      if (!acceptedImageType(mediaType) || !validBase64(data)) {
        throw CommandFailure("Invalid or unsupported image attachment.");
      }
      blocks.push_back(imageBlock(mediaType, data));
    } else {
      throw CommandFailure("Unsupported conversation content for Anthropic.");
    }
  }
  return blocks;
}

std::vector<kc::Json> assistantBlocks(const kc::Json& message, const kc::Json& journalBlocks, const std::string& provider,
                                      const std::string& modelId) {
  const std::string* piProvider = str(message, "pi_provider");
  const std::string* piApi = str(message, "pi_api");
  const std::string* piModel = str(message, "pi_model");
  const bool sameOrigin = piProvider && *piProvider == provider && piApi && *piApi == "anthropic-messages" &&
                          (!piModel || piModel->empty() || *piModel == modelId);
  std::vector<kc::Json> blocks;
  for (const kc::Json& raw : journalBlocks.items) {
    kc::Json block = NativeSessionRuntime::sanitizeBlockMetadata(raw);
    const std::string* type = str(block, "type");
    if (block.members.empty() || !type) throw CommandFailure("Unsupported assistant block in session history.");
    if (*type == "text") {
      const std::string* text = str(block, "text");
      if (!text) throw CommandFailure("Invalid assistant text block.");
      if (!text->empty()) blocks.push_back(textBlock(*text));
    } else if (*type == "thinking") {
      std::string thinking = str(block, "thinking") ? *str(block, "thinking") : "";
      std::string signature = str(block, "thinkingSignature") ? *str(block, "thinkingSignature") : "";
      if (sameOrigin && !signature.empty()) {
        kc::Json b = kc::Json::object();
        if (const kc::Json* redacted = block.find("redacted"); redacted && redacted->is_true()) {
          b.put("type", kc::Json::string("redacted_thinking"));
          b.put("data", kc::Json::string_value(signature));
        } else {
          b.put("type", kc::Json::string("thinking"));
          b.put("thinking", kc::Json::string_value(thinking));
          b.put("signature", kc::Json::string_value(signature));
        }
        blocks.push_back(std::move(b));
      } else if (!thinking.empty()) {
        blocks.push_back(textBlock(thinking));  // another model's thinking, demoted to text
      }
    } else if (*type == "toolCall") {
      const std::string* id = str(block, "id");
      const std::string* name = str(block, "name");
      const kc::Json* arguments = block.find("arguments");
      if (!id || id->empty() || !name || name->empty() || !arguments || !arguments->is_object()) {
        throw CommandFailure("Invalid tool call in conversation.");
      }
      kc::Json b = kc::Json::object();
      b.put("type", kc::Json::string("tool_use"));
      b.put("id", kc::Json::string_value(*id));
      b.put("name", kc::Json::string_value(*name));
      b.put("input", *arguments);
      blocks.push_back(std::move(b));
    } else {
      throw CommandFailure("Unsupported assistant block in session history.");
    }
  }
  return blocks;
}

}  // namespace

NativeSessionRuntime::AnthropicConversation NativeSessionRuntime::convertToAnthropicMessages(
    const std::vector<kc::Json>& input, const std::string& provider, const std::string& modelId) {
  std::vector<std::string> systems;
  std::vector<kc::Json> out;
  std::vector<kc::Json> pendingErrorImages;

  auto flush = [&] {
    if (pendingErrorImages.empty() || out.empty()) return;
    kc::Json* content = out.back().find("content");
    if (!content || !content->is_array()) return;
    for (auto& b : pendingErrorImages) content->push(std::move(b));
    pendingErrorImages.clear();
  };
  auto append = [&](const std::string& role, std::vector<kc::Json> blocks) {
    if (blocks.empty()) return;
    if (!out.empty()) {
      const std::string* lastRole = str(out.back(), "role");
      kc::Json* content = out.back().find("content");
      if (lastRole && *lastRole == role && content && content->is_array()) {
        for (auto& b : blocks) content->push(std::move(b));
        return;
      }
    }
    kc::Json m = kc::Json::object();
    m.put("role", kc::Json::string_value(role));
    kc::Json content = kc::Json::array();
    for (auto& b : blocks) content.push(std::move(b));
    m.put("content", std::move(content));
    out.push_back(std::move(m));
  };

  for (const kc::Json& message : input) {
    const std::string* role = str(message, "role");
    if (!role) continue;
    if (*role != "tool") flush();
    if (*role == "system") {
      const std::string* text = str(message, "content");
      if (!text) throw CommandFailure("Invalid system message.");
      systems.push_back(*text);
      continue;
    }
    if (*role == "assistant") {
      const kc::Json* journal = message.find("pi_content");
      bool journalBlocks = journal && journal->is_array();
      for (std::size_t i = 0; journalBlocks && i < journal->items.size(); ++i) journalBlocks = journal->items[i].is_object();
      append("assistant", journalBlocks ? assistantBlocks(message, *journal, provider, modelId)
                                        : contentBlocks(message.find("content")));
      continue;
    }
    if (*role == "tool") {
      const std::string* callId = str(message, "tool_call_id");
      if (!callId || callId->empty()) throw CommandFailure("Tool result is missing its call ID.");
      std::vector<kc::Json> content;
      if (const kc::Json* journal = message.find("pi_content"); journal && journal->is_array()) {
        for (const kc::Json& block : journal->items) {
          const std::string* type = block.is_object() ? str(block, "type") : nullptr;
          if (!type || block.members.empty() || (*type != "text" && *type != "image")) {
            throw CommandFailure("Unsupported tool result content.");
          }
          if (*type == "text") {
            const std::string* text = str(block, "text");
            if (!text) throw CommandFailure("Invalid tool result text.");
            if (!text->empty()) content.push_back(textBlock(*text));
          } else {
            const std::string* mime = str(block, "mimeType");
            const std::string* data = str(block, "data");
            if (!mime || !data || !acceptedImageType(*mime) || data->empty() || !validBase64(*data)) {
              throw CommandFailure("Invalid tool result image.");
            }
            content.push_back(imageBlock(*mime, *data));
          }
        }
      }
      if (content.empty()) {
        const std::string* text = str(message, "content");
        content.push_back(textBlock(text ? *text : ""));
      }
      const kc::Json* isError = message.find("is_error");
      const bool failed = isError && isError->is_true();
      if (failed) {
        std::vector<kc::Json> kept, images;
        for (auto& b : content) (isImageBlock(b) ? images : kept).push_back(std::move(b));
        if (!images.empty()) {
          if (kept.empty()) kept.push_back(textBlock("(see attached image)"));
          pendingErrorImages.push_back(textBlock("Images from tool result " + *callId + ":"));
          for (auto& i : images) pendingErrorImages.push_back(std::move(i));
        }
        content = std::move(kept);
      }
      kc::Json result = kc::Json::object();
      result.put("type", kc::Json::string("tool_result"));
      result.put("tool_use_id", kc::Json::string_value(*callId));
      kc::Json array = kc::Json::array();
      for (auto& b : content) array.push(std::move(b));
      result.put("content", std::move(array));
      result.put("is_error", kc::Json::boolean_value(failed));
      std::vector<kc::Json> blocks;
      blocks.push_back(std::move(result));
      append("user", std::move(blocks));
      continue;
    }
    append("user", contentBlocks(message.find("content")));
  }
  flush();

  AnthropicConversation result;
  for (std::size_t i = 0; i < systems.size(); ++i) result.system += (i ? "\n\n" : "") + systems[i];
  result.messages = std::move(out);
  return result;
}

std::string NativeSessionRuntime::effectiveThinking(const std::string& requested, const kc::Json& model) {
  const kc::Json* reasoning = model.find("reasoning");
  if (!reasoning || !reasoning->is_true()) return "off";
  const kc::Json* map = model.find("thinkingLevelMap");
  std::vector<bool> offered;
  for (const char* level : kThinkingLevels) {
    const kc::Json* entry = map && map->is_object() ? map->find(level) : nullptr;
    bool optIn = std::string(level) == "xhigh" || std::string(level) == "max";
    offered.push_back(!(entry && entry->is_null()) && !(optIn && !entry));
  }
  int index = -1;
  for (std::size_t i = 0; i < kThinkingLevels.size(); ++i) {
    if (requested == kThinkingLevels[i]) index = static_cast<int>(i);
  }
  if (index < 0) {
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (offered[i]) return kThinkingLevels[i];
    }
    return "off";
  }
  for (std::size_t i = static_cast<std::size_t>(index); i < offered.size(); ++i) {
    if (offered[i]) return kThinkingLevels[i];
  }
  if (index > 0) {
    for (int i = index - 1; i >= 0; --i) {
      if (offered[static_cast<std::size_t>(i)]) return kThinkingLevels[static_cast<std::size_t>(i)];
    }
  }
  return "off";
}

kc::Json NativeSessionRuntime::sanitizeBlockMetadata(kc::Json block) {
  for (const char* key : {"thought_signature", "thoughtSignature", "textSignature"}) {
    while (block.remove(key)) {
    }
  }
  return block;
}

std::string NativeSessionRuntime::extractText(const kc::Json* content) {
  if (!content) return "";
  if (content->is_string()) return content->text;
  if (!content->is_array()) return "";
  std::string out;
  bool first = true;
  for (const kc::Json& item : content->items) {
    if (!item.is_object()) continue;
    const std::string* type = str(item, "type");
    const std::string* text = str(item, "text");
    if (!type || *type != "text" || !text) continue;
    if (!first) out += '\n';
    first = false;
    out += *text;
  }
  return out;
}

bool NativeSessionRuntime::hasSystemMarker(const std::vector<kc::Json>& messages, const std::string& marker) {
  for (const kc::Json& m : messages) {
    const std::string* role = str(m, "role");
    if (role && *role == "system" && extractText(m.find("content")).find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> NativeSessionRuntime::declarationNames(const std::vector<kc::Json>& declarations) {
  std::vector<std::string> names;
  for (const kc::Json& d : declarations) {
    const kc::Json* function = d.find("function");
    const std::string* name = function && function->is_object() ? str(*function, "name") : nullptr;
    names.push_back(name ? *name : "");
  }
  return names;
}

}  // namespace velinto::native
