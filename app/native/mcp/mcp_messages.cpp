#include "mcp_messages.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>

#include "app/command/command_failure.hpp"
#include "base/utf8.hpp"

namespace json = boost::json;

namespace velinto::native::mcp {
namespace {

std::optional<json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::optional<json::object> parseObject(std::string_view text) {
  auto v = parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

std::string_view trimSpacesTabs(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string request(int id, std::string_view method, json::object params) {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
}

// A copy whose objects, at every depth, list their keys in byte order.
json::value sortedKeys(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.as_array()) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& m : v.as_object()) members.emplace_back(m.key(), &m.value());
  std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
  json::object out;
  for (const auto& [k, val] : members) out[k] = sortedKeys(*val);
  return out;
}

const json::string* stringAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

std::optional<std::string> renderBlock(const json::object& block, const std::string& server) {
  const json::string* typeText = stringAt(block, "type");
  const std::string_view type = typeText ? std::string_view(*typeText) : "text";
  if (type == "text") {
    if (auto* t = stringAt(block, "text")) return std::string(*t);
    return std::nullopt;
  }
  if (type == "resource") {
    auto it = block.find("resource");
    if (it == block.end() || !it->value().is_object()) return std::nullopt;
    const auto& res = it->value().get_object();
    if (auto* t = stringAt(res, "text")) return std::string(*t);
    if (auto* u = stringAt(res, "uri")) return std::string(*u);
    return std::nullopt;
  }
  if (type == "image") {
    const json::string* mime = stringAt(block, "mimeType");
    return "[" + (mime ? std::string(*mime) : std::string("image")) + " returned by " + server + "]";
  }
  return std::nullopt;
}

}  // namespace

std::string initializeMessage() {
  return request(1, "initialize",
                 {{"protocolVersion", kProtocolVersion},
                  {"capabilities", json::object{}},
                  {"clientInfo", {{"name", "Velinto"}, {"version", "1.0"}}}});
}

std::string initializedNotification() {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

std::string listToolsMessage(const std::optional<std::string>& cursor) {
  json::object params;
  if (cursor) params["cursor"] = *cursor;
  return request(2, "tools/list", std::move(params));
}

std::string callToolMessage(const std::string& toolName, const std::string& argumentsJson) {
  json::object args = parseObject(argumentsJson).value_or(json::object{});
  return request(3, "tools/call", {{"name", toolName}, {"arguments", std::move(args)}});
}

std::string argumentsObject(std::string_view argumentsJson) {
  return json::serialize(parseObject(argumentsJson).value_or(json::object{}));
}

std::string expandEnvVars(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // the rest stays as written
    out.append(text.substr(pos, open - pos));
    const std::string name(text.substr(open + 2, close - open - 2));
    if (!name.empty())
      if (const char* value = std::getenv(name.c_str())) out += value;
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  auto cut = [&](size_t end, size_t next) {
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f') {
      cut(i, i + 1);
    } else if (c == '\r') {
      cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(i, i + 2);  // NEL
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(i, i + 3);  // LS, PS
    } else {
      ++i;
    }
  }
  if (text.size() > start) lines.push_back(text.substr(start));
  return lines;
}

std::string decodeJSONRPC(std::string_view body) {
  if (auto whole = parseObject(body)) return json::serialize(*whole);
  const std::string text = base::utf8::lossy(body);
  std::optional<json::object> remembered;
  for (std::string_view line : splitLines(text)) {
    line = trimSpacesTabs(line);
    if (line.substr(0, 5) != "data:") continue;
    const std::string_view payload = trimSpacesTabs(line.substr(5));
    if (payload.empty() || payload == "[DONE]") continue;
    auto object = parseObject(payload);
    if (!object) continue;
    if (object->contains("result") || object->contains("error")) return json::serialize(*object);
    remembered = std::move(object);
  }
  if (remembered) return json::serialize(*remembered);
  throw command::CommandFailure("Invalid MCP JSON-RPC response.");
}

std::optional<std::string> extractRPCMessage(std::string_view output, int expectId) {
  for (std::string_view line : splitLines(output)) {
    line = trimSpacesTabs(line);
    if (line.empty() || line.front() != '{' || !base::utf8::is_valid(line)) continue;
    auto object = parseObject(line);
    if (!object) continue;
    auto it = object->find("id");
    if (it == object->end() || !it->value().is_number()) continue;
    boost::system::error_code ec;
    const double id = it->value().to_number<double>(ec);
    if (!ec && static_cast<long long>(id) == expectId) return std::string(line);
  }
  return std::nullopt;
}

ToolsPage readToolsPage(std::string_view replyJson) {
  ToolsPage page;
  auto reply = parseObject(replyJson);
  if (!reply) return page;
  auto resultIt = reply->find("result");
  if (resultIt == reply->end() || !resultIt->value().is_object()) return page;
  const auto& result = resultIt->value().get_object();
  if (auto it = result.find("tools"); it != result.end() && it->value().is_array()) {
    for (const auto& element : it->value().get_array()) {
      if (!element.is_object()) continue;
      const auto& tool = element.get_object();
      const json::string* name = stringAt(tool, "name");
      if (!name || name->empty()) continue;
      RawTool raw{std::string(*name), "", std::string(kDefaultSchema)};
      if (auto* d = stringAt(tool, "description")) raw.description = std::string(*d);
      if (auto s = tool.find("inputSchema"); s != tool.end() && s->value().is_object())
        raw.inputSchemaJSON = json::serialize(s->value());
      page.tools.push_back(std::move(raw));
    }
  }
  if (auto* cursor = stringAt(result, "nextCursor"); cursor && !cursor->empty()) page.nextCursor = std::string(*cursor);
  return page;
}

ToolResult parseToolCallResult(std::string_view replyJson, const std::string& server) {
  json::object reply = parseObject(replyJson).value_or(json::object{});
  if (auto it = reply.find("error"); it != reply.end() && it->value().is_object()) {
    if (auto* message = stringAt(it->value().get_object(), "message")) return {std::string(*message), true};
    return {"MCP error from " + server + ".", true};
  }
  json::object result;
  if (auto it = reply.find("result"); it != reply.end() && it->value().is_object()) result = it->value().get_object();
  bool isError = false;
  if (auto it = result.find("isError"); it != result.end() && it->value().is_bool()) isError = it->value().get_bool();
  auto content = result.find("content");
  const bool blocks = content != result.end() && content->value().is_array() &&
                      std::all_of(content->value().get_array().begin(), content->value().get_array().end(),
                                  [](const json::value& b) { return b.is_object(); });
  if (!blocks) return {json::serialize(sortedKeys(result)), isError};
  std::string text;
  bool first = true;
  for (const auto& block : content->value().get_array()) {
    auto rendered = renderBlock(block.get_object(), server);
    if (!rendered) continue;
    if (!first) text += '\n';
    text += *rendered;
    first = false;
  }
  if (text.empty()) text = "(empty response)";
  return {std::move(text), isError};
}

}  // namespace velinto::native::mcp
