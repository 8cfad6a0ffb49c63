#include "app/conversation/tests/feed_script.hpp"

#include <map>
#include <stdexcept>

#include "json/json.hpp"

namespace velinto::conversation::testing {

namespace {
std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string tok;
    int depth = 0;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quoted) {
        tok.push_back(c);
        if (c == '\\' && i + 1 < line.size()) tok.push_back(line[++i]);
        else if (c == '"') quoted = false;
        continue;
      }
      if (c == ' ' && depth == 0) break;
      if (c == '"') quoted = true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      tok.push_back(c);
    }
    out.push_back(tok);
  }
  return out;
}

kc::Json value(const std::string& text) {
  kc::Json v;
  std::string err;
  if (kc::parse_json(text, v, err)) return v;
  return kc::Json::string_value(text);
}

kc::Json textContent(const kc::Json* text) {
  kc::Json content = kc::Json::array();
  if (text) {
    kc::Json part = kc::Json::object();
    part.put("type", kc::Json::string("text"));
    part.put("text", *text);
    content.push(std::move(part));
  }
  return content;
}

// Entry lines: user, assistant, toolResult, bash, or entry kind=<journal type>.
bool entryFrame(const std::string& word, std::map<std::string, kc::Json>& args, kc::Json& frame, int& clock) {
  kc::Json entry = kc::Json::object();
  auto take = [&](const char* key) -> const kc::Json* {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &it->second;
  };
  entry.put("type", kc::Json::string("message"));
  if (const kc::Json* id = take("id")) entry.put("id", *id);
  entry.put("parentId", kc::Json());
  ++clock;
  std::string stamp = "2026-03-01T10:" + std::string(clock / 60 < 10 ? "0" : "") + std::to_string(clock / 60 % 60) + ":" +
                      (clock % 60 < 10 ? "0" : "") + std::to_string(clock % 60) + ".000Z";
  entry.put("timestamp", kc::Json::string_value(stamp));
  kc::Json message = kc::Json::object();
  if (word == "user") {
    message.put("role", kc::Json::string("user"));
    message.put("content", textContent(take("text")));
  } else if (word == "assistant") {
    message.put("role", kc::Json::string("assistant"));
    kc::Json content = textContent(take("text"));
    if (const kc::Json* thinking = take("thinking")) {
      kc::Json part = kc::Json::object();
      part.put("type", kc::Json::string("thinking"));
      part.put("thinking", *thinking);
      content.push(std::move(part));
    }
    if (const kc::Json* calls = take("calls")) {
      std::string list = calls->str_or("");
      std::size_t pos = 0;
      while (pos < list.size()) {
        std::size_t comma = list.find(',', pos);
        std::string one = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() : comma + 1;
        std::size_t colon = one.find(':');
        kc::Json call = kc::Json::object();
        call.put("type", kc::Json::string("toolCall"));
        call.put("id", kc::Json::string_value(one.substr(0, colon)));
        call.put("name", kc::Json::string_value(colon == std::string::npos ? "tool" : one.substr(colon + 1)));
        call.put("arguments", kc::Json::object());
        content.push(std::move(call));
      }
    }
    message.put("content", std::move(content));
    if (const kc::Json* model = take("model")) message.put("model", *model);
    if (const kc::Json* usage = take("usage")) message.put("usage", *usage);
  } else if (word == "toolResult") {
    message.put("role", kc::Json::string("toolResult"));
    if (const kc::Json* call = take("call")) message.put("toolCallId", *call);
    if (const kc::Json* name = take("toolName")) message.put("toolName", *name);
    message.put("content", textContent(take("text")));
    if (const kc::Json* e = take("isError")) message.put("isError", *e);
  } else if (word == "entry") {
    // A journal entry of any type: every other argument is an entry member.
    entry.remove("type");
    for (auto& [k, v] : args)
      if (k != "id" && k != "in") entry.put(k == "kind" ? "type" : k, v);
  } else {
    return false;
  }
  if (word != "entry") entry.put("message", std::move(message));
  bool history = take("in") && take("in")->str_or("") == "history";
  frame = kc::Json::object();
  frame.put("type", kc::Json::string_value(history ? "history_entry" : "entry"));
  frame.put("entry", std::move(entry));
  return true;
}
}  // namespace

std::vector<std::string> feedFromScript(std::string_view script) {
  std::vector<std::string> frames;
  int clock = 0;
  std::size_t pos = 0;
  while (pos < script.size()) {
    std::size_t nl = script.find('\n', pos);
    std::string_view line = script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? script.size() : nl + 1;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("raw ", 0) == 0) {
      frames.emplace_back(line.substr(4));
      continue;
    }
    auto toks = tokens(line);
    const std::string word = toks.front();
    std::map<std::string, kc::Json> args;
    for (std::size_t i = 1; i < toks.size(); ++i) {
      std::size_t eq = toks[i].find('=');
      if (eq == std::string::npos) throw std::invalid_argument("feed script: expected key=value in: " + std::string(line));
      args[toks[i].substr(0, eq)] = value(toks[i].substr(eq + 1));
    }
    kc::Json frame;
    if (!entryFrame(word, args, frame, clock)) {
      frame = kc::Json::object();
      frame.put("type", kc::Json::string_value(word));
      if (word == "hello") {
        frame.put("workspaceId", kc::Json::string(kWorkspace));
        frame.put("surfaceId", kc::Json::string(kSurface));
        frame.put("protocol", kc::Json::number_value(kProtocol));
        if (!args.count("session")) frame.put("sessionId", kc::Json::string("session-1"));
      }
      for (auto& [k, v] : args) frame.put(k == "session" ? "sessionId" : k, v);
    }
    frames.push_back(kc::write_json(frame));
  }
  return frames;
}

}  // namespace velinto::conversation::testing
