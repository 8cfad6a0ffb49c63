#include "bridge/request.hpp"

#include "base/atomic_file.hpp"

#include <algorithm>
#include <regex>

namespace bridge {

namespace {

bool session_value_ok(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::optional<std::string> base64_decode(std::string_view in, std::string* error) {
  std::string clean;
  for (char c : in)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) clean.push_back(c);
  if (clean.size() % 4 != 0) {
    *error = "invalid length";
    return std::nullopt;
  }
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) {
        *error = "invalid padding";
        return std::nullopt;
      }
      v[k] = val(c);
      if (v[k] < 0) {
        *error = "invalid symbol at offset " + std::to_string(i + k);
        return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) {
      *error = "invalid trailing bits";
      return std::nullopt;
    }
  }
  return out;
}

Checked<std::string> image_part(const json::value& block, const std::filesystem::path* dir,
                                std::vector<std::string>* saved, bool* has_part) {
  *has_part = true;
  if (!dir) return std::string("[Attached image]");
  std::string url;
  if (auto* p = pointer(block, "/image_url/url"); p && p->is_string()) url = std::string(p->get_string());
  static const std::regex data_url(R"(^data:image/([a-zA-Z0-9.+-]+);base64,([\s\S]+)$)");
  std::smatch m;
  if (!std::regex_match(url, m, data_url)) {
    if (url.empty()) {
      *has_part = false;
      return std::string();
    }
    return "[Image URL: " + url + "]";
  }
  std::string ext = ascii_lower(m[1].str());
  for (size_t pos; (pos = ext.find("jpeg")) != std::string::npos;) ext.replace(pos, 4, "jpg");
  std::string err;
  auto bytes = base64_decode(m[2].str(), &err);
  if (!bytes) return Checked<std::string>(std::in_place_index<1>, "invalid base64 image: " + err);
  auto path = *dir / ("img-" + uuid_hex(8) + "." + ext);
  if (auto w = base::write_private_file(path, *bytes); !w)
    return Checked<std::string>(std::in_place_index<1>, "write image failed: " + w.error().message);
  if (saved) saved->push_back(path.string());
  return "[Attached image file: " + path.string() + "]";
}

std::string err_of(const Checked<std::string>& c) { return std::get<1>(c); }

}  // namespace

Checked<std::string> content_to_text(const json::value* content, const std::filesystem::path* image_dir,
                                     std::vector<std::string>* saved) {
  if (!content || content->is_null()) return std::string();
  if (content->is_string()) return std::string(content->get_string());
  if (!content->is_array())
    return Checked<std::string>(std::in_place_index<1>, "message content must be a string or list of text blocks");
  std::string out;
  bool first = true;
  for (const auto& block : content->get_array()) {
    if (!block.is_object()) continue;
    auto type = get_string(block, "type");
    std::string part;
    bool has_part = true;
    if (!type) return Checked<std::string>(std::in_place_index<1>, "unsupported content block type: ");
    if (*type == "text" || *type == "input_text" || *type == "output_text") {
      part = get_string(block, "text").value_or("");
    } else if (*type == "image_url") {
      auto r = image_part(block, image_dir, saved, &has_part);
      if (r.index() == 1) return r;
      part = std::get<0>(r);
    } else {
      return Checked<std::string>(std::in_place_index<1>, "unsupported content block type: " + *type);
    }
    if (!has_part) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += part;
  }
  return out;
}

Checked<std::string> message_text(const json::value& message, const ImagePolicy& policy) {
  const json::value* content = get_member(message, "content");
  if (policy.save) return content_to_text(content, &policy.dir, policy.saved);
  bool has_image = false;
  if (content && content->is_array())
    for (const auto& b : content->get_array())
      if (get_string(b, "type") == std::optional<std::string>("image_url")) has_image = true;
  auto r = content_to_text(content);
  if (r.index() == 1 || !has_image) return r;
  std::string text = std::get<0>(r);
  const std::string from = "[Attached image]";
  const std::string to = "[image omitted: the " + policy.backend + " CLI cannot read images]";
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
  return text;
}

Checked<std::string> parse_message_content(const json::value* content) { return content_to_text(content); }

std::string join_text_parts(const json::array& parts) {
  std::string out;
  for (const auto& p : parts)
    if (get_string(p, "type") == std::optional<std::string>("text"))
      if (auto t = get_string(p, "text")) out += *t;
  return out;
}

SessionKeyResult resolve_session_key(const base::http::Headers& headers, const json::value& body) {
  std::optional<std::string> accepted;
  for (const char* name : {"x-session-id", "x-tolvane-session-id"}) {
    for (const auto& [field, value] : headers) {
      if (!base::http::iequals(field, name)) continue;
      if (!visible_ascii_or_tab(value)) return {std::nullopt, std::string(name) + " is not valid ASCII"};
      auto v = trim(value);
      if (v.empty()) continue;
      if (!session_value_ok(v)) return {std::nullopt, std::string(name) + " is malformed"};
      if (accepted && *accepted != v) return {std::nullopt, "conflicting X-Session-ID / X-Tolvane-Session-ID values"};
      accepted = std::string(v);
    }
  }
  if (accepted) return {"h:" + *accepted, {}};
  if (auto user = get_string(body, "user")) {
    auto v = trim(*user);
    if (session_value_ok(v)) return {"user:" + std::string(v), {}};
  }
  return {std::nullopt, {}};
}

std::optional<std::string> parse_reasoning_effort(std::string_view text) {
  std::string t = ascii_lower(trim(text));
  if (t == "low" || t == "medium" || t == "high" || t == "xhigh" || t == "max") return t;
  if (t == "minimal") return std::string("low");
  return std::nullopt;
}

Checked<ClientContinuation> check_continuation(const json::value* member) {
  using R = Checked<ClientContinuation>;
  ClientContinuation c;
  if (!member) return c;
  if (!member->is_object()) return R(std::in_place_index<1>, "kestrum_continuation must be an object");
  auto* v = get_member(*member, "v");
  bool v_ok = v && ((v->is_uint64() && v->get_uint64() == 1) || (v->is_int64() && v->get_int64() == 1));
  if (!v_ok) return R(std::in_place_index<1>, "kestrum_continuation.v must be 1");
  if (auto* vol = get_member(*member, "volatile")) {
    if (!vol->is_array()) return R(std::in_place_index<1>, "kestrum_continuation.volatile must be a list");
    if (vol->get_array().size() > 32) return R(std::in_place_index<1>, "kestrum_continuation.volatile has too many parts");
    for (const auto& e : vol->get_array()) {
      if (!e.is_string()) return R(std::in_place_index<1>, "kestrum_continuation.volatile entries must be strings");
      std::string s(e.get_string());
      if (!trim(s).empty()) c.volatile_parts.push_back(s);
    }
  }
  if (auto* folds = get_member(*member, "folds")) {
    if (!folds->is_array()) return R(std::in_place_index<1>, "kestrum_continuation.folds must be a list");
    if (folds->get_array().size() > 4096) return R(std::in_place_index<1>, "kestrum_continuation.folds has too many entries");
    for (const auto& e : folds->get_array()) {
      auto id = get_string(e, "tool_call_id");
      auto o = get_string(e, "original_sha256");
      auto f = get_string(e, "folded_sha256");
      if (!id || !o || !f || o->size() != 64 || f->size() != 64)
        return R(std::in_place_index<1>, "kestrum_continuation.folds entry is malformed");
      c.folds[*id] = FoldDigests{*o, *f};
    }
  }
  return c;
}

Checked<ClientToolSet> check_client_tools(const json::array& tools, const json::value* tool_choice) {
  using R = Checked<ClientToolSet>;
  ClientToolSet set;
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    auto* fn = get_member(t, "function");
    if (get_string(t, "type") != std::optional<std::string>("function") || !fn || !fn->is_object())
      return R(std::in_place_index<1>, "tools[" + std::to_string(i) + "] must be a function declaration");
    auto name = get_string(*fn, "name");
    if (!name || name->empty()) return R(std::in_place_index<1>, "tools[" + std::to_string(i) + "] needs a name");
    ClientTool tool;
    tool.name = *name;
    tool.description = std::string(trim(get_string(*fn, "description").value_or("")));
    if (auto* p = get_member(*fn, "parameters"))
      tool.parameters = *p;
    else
      tool.parameters = json::object{{"type", "object"}};
    set.tools.push_back(std::move(tool));
  }
  bool choice_none = tool_choice && tool_choice->is_string() && tool_choice->get_string() == "none";
  set.tools_enabled = !set.tools.empty() && !choice_none;
  if (tool_choice) {
    if (auto* n = pointer(*tool_choice, "/function/name"); n && n->is_string()) {
      std::string name(n->get_string());
      bool found = false;
      for (const auto& t : set.tools) found = found || t.name == name;
      if (!found) return R(std::in_place_index<1>, "tool_choice names undeclared tool " + name);
      set.forced_tool = name;
    }
    set.tool_required = tool_choice->is_string() && tool_choice->get_string() == "required";
  }
  return set;
}

std::string tool_choice_label(const ClientToolSet& set) {
  if (!set.tools_enabled) return "none";
  if (set.forced_tool) return "function:" + *set.forced_tool;
  if (set.tool_required) return "required";
  return "auto";
}

std::string tool_choice_line(std::string_view label) {
  if (label == "none") return "[tool_choice] Do not call any tool this turn.";
  if (label == "required") return "[tool_choice] Call at least one client tool before answering.";
  if (starts_with(label, "function:"))
    return "[tool_choice] Call client tool `" + std::string(label.substr(9)) + "` now.";
  return "[tool_choice] Client tools are optional.";
}

std::optional<std::string> check_tool_arguments(const json::value& schema, const json::object& args) {
  if (!schema.is_object()) return std::nullopt;
  if (auto* req = get_member(schema, "required"); req && req->is_array())
    for (const auto& k : req->get_array())
      if (k.is_string() && !args.contains(k.get_string()))
        return "missing required argument `" + std::string(k.get_string()) + "`";
  auto* props = get_member(schema, "properties");
  if (!props || !props->is_object()) return std::nullopt;
  // Keys in ascending byte order, so the complaint does not depend on how the agent
  // happened to order its arguments.
  std::vector<const json::key_value_pair*> sorted;
  for (const auto& kv : args) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  for (const auto* kv : sorted) {
    const auto key = kv->key();
    const auto& value = kv->value();
    auto* prop = props->get_object().if_contains(key);
    if (!prop) continue;
    auto type = get_string(*prop, "type");
    if (!type) continue;
    bool ok = true;
    if (*type == "null") ok = value.is_null();
    else if (*type == "boolean") ok = value.is_bool();
    else if (*type == "string") ok = value.is_string();
    else if (*type == "number") ok = value.is_number();
    else if (*type == "integer") ok = value.is_int64() || value.is_uint64();
    else if (*type == "array") ok = value.is_array();
    else if (*type == "object") ok = value.is_object();
    if (!ok) return "argument `" + std::string(key) + "` must be " + *type;
  }
  return std::nullopt;
}

namespace {
bool is_leading_system(const json::value& m) {
  auto role = get_string(m, "role");
  return m.is_object() && role && (*role == "system" || *role == "developer");
}
}  // namespace

Checked<SystemSplit> split_system_prompt(const json::array& messages, const std::vector<std::string>& volatile_parts) {
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    if (!is_leading_system(m)) break;
    auto t = content_to_text(get_member(m, "content"));
    if (t.index() == 1) return Checked<SystemSplit>(std::in_place_index<1>, err_of(t));
    auto s = trim(std::get<0>(t));
    if (!s.empty()) texts.emplace_back(s);
  }
  SystemSplit split;
  for (size_t i = 0; i < texts.size(); ++i) split.system += (i ? "\n\n" : "") + texts[i];
  std::string work = split.system;
  std::vector<std::string> found;
  for (const auto& part : volatile_parts) {
    auto pos = work.find(part);
    if (pos == std::string::npos) continue;
    work.erase(pos, part.size());
    found.emplace_back(trim(part));
  }
  std::string stable(trim(work));
  std::string squeezed;
  size_t run = 0;
  for (char c : stable) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) squeezed.push_back(c);
  }
  for (size_t i = 0; i < found.size(); ++i) split.volatile_text += (i ? "\n\n" : "") + found[i];
  split.stable_digest = sha256_hex(squeezed);
  split.volatile_digest = sha256_hex(split.volatile_text);
  return split;
}

std::vector<const json::value*> conversation_messages(const json::array& messages) {
  std::vector<const json::value*> out;
  size_t i = 0;
  while (i < messages.size() && is_leading_system(messages[i])) ++i;
  for (; i < messages.size(); ++i) out.push_back(&messages[i]);
  return out;
}

LedgerEntry message_ledger_entry(const json::value& message) {
  std::string role = ascii_lower(get_string(message, "role").value_or("user"));
  std::string content;
  if (auto* c = get_member(message, "content")) {
    if (c->is_string()) {
      content = std::string(c->get_string());
    } else if (c->is_array()) {
      bool first = true;
      for (const auto& e : c->get_array()) {
        if (!first) content.push_back('\n');
        first = false;
        if (!e.is_object()) continue;
        if (get_string(e, "type") == std::optional<std::string>("image_url")) {
          auto* u = pointer(e, "/image_url/url");
          content += "[image " + sha256_hex(u && u->is_string() ? std::string_view(u->get_string()) : "") + "]";
        } else {
          content += get_string(e, "text").value_or("");
        }
      }
    }
  }
  LedgerEntry entry;
  entry.role = role;
  std::string canon;
  if (role == "assistant") {
    canon = "assistant";
    canon.push_back('\0');
    canon += trim(content);
    if (auto* calls = get_member(message, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : calls->get_array()) {
        canon.push_back('\0');
        canon += get_string(call, "id").value_or("");
        canon.push_back('\0');
        auto* n = pointer(call, "/function/name");
        canon += n && n->is_string() ? std::string(n->get_string()) : "";
        canon.push_back('\0');
        if (auto* a = pointer(call, "/function/arguments")) {
          if (a->is_string()) {
            auto parsed = parse_json(a->get_string());
            canon += parsed ? json_text(*parsed) : std::string(a->get_string());
          } else {
            canon += json_text(*a);
          }
        }
      }
    }
  } else if (role == "tool") {
    std::string call_id = get_string(message, "tool_call_id").value_or("");
    std::string content_sha = sha256_hex(content);
    canon = "tool";
    canon.push_back('\0');
    canon += call_id;
    canon.push_back('\0');
    canon += content_sha;
    entry.call_id = call_id;
    entry.content_sha = content_sha;
  } else {
    canon = role;
    canon.push_back('\0');
    canon += content;
  }
  entry.digest = sha256_hex(canon);
  return entry;
}

std::vector<LedgerEntry> build_message_ledger(const std::vector<const json::value*>& conversation,
                                              const std::vector<LedgerEntry>* previous) {
  std::vector<LedgerEntry> out;
  for (size_t i = 0; i < conversation.size(); ++i) {
    auto e = message_ledger_entry(*conversation[i]);
    if (previous && i < previous->size() && (*previous)[i].digest == e.digest) e.delivered = (*previous)[i].delivered;
    out.push_back(std::move(e));
  }
  return out;
}

std::string ledger_to_json(const std::vector<LedgerEntry>& ledger) {
  // Member order is fixed by the stored form (role, digest, call_id, content_sha, delivered).
  std::string out = "[";
  for (size_t i = 0; i < ledger.size(); ++i) {
    const auto& e = ledger[i];
    if (i) out.push_back(',');
    out += "{\"role\":" + json::serialize(json::string(e.role)) + ",\"digest\":" + json::serialize(json::string(e.digest));
    if (e.call_id) out += ",\"call_id\":" + json::serialize(json::string(*e.call_id));
    if (e.content_sha) out += ",\"content_sha\":" + json::serialize(json::string(*e.content_sha));
    if (!e.delivered) out += ",\"delivered\":false";
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Checked<std::vector<LedgerEntry>> ledger_from_json(std::string_view text) {
  using R = Checked<std::vector<LedgerEntry>>;
  std::string err;
  auto v = parse_json(text, &err);
  if (!v) return R(std::in_place_index<1>, err);
  if (!v->is_array()) return R(std::in_place_index<1>, "ledger is not a list");
  std::vector<LedgerEntry> out;
  for (const auto& e : v->get_array()) {
    auto role = get_string(e, "role");
    auto digest = get_string(e, "digest");
    if (!role || !digest) return R(std::in_place_index<1>, "ledger entry needs role and digest");
    LedgerEntry entry{*role, *digest, get_string(e, "call_id"), get_string(e, "content_sha"), true};
    if (auto* d = get_member(e, "delivered"); d && d->is_bool()) entry.delivered = d->get_bool();
    out.push_back(std::move(entry));
  }
  return out;
}

Checked<std::string> render_message(const json::value& message, const ImagePolicy& policy) {
  std::string role = ascii_lower(get_string(message, "role").value_or("user"));
  auto t = message_text(message, policy);
  if (t.index() == 1) return t;
  std::string text(trim(std::get<0>(t)));
  if (role == "system" || role == "developer") return "[system_update]\n" + text;
  if (role == "assistant") {
    auto* calls = get_member(message, "tool_calls");
    if (!calls || !calls->is_array() || calls->get_array().empty()) return "[assistant]\n" + text;
    json::array norm;
    for (const auto& c : calls->get_array()) {
      json::object o;
      auto pick = [&](std::string_view ptr) {
        auto* p = c.is_object() ? pointer(c, ptr) : nullptr;
        return p ? *p : json::value(nullptr);
      };
      o["id"] = pick("/id");
      o["name"] = pick("/function/name");
      o["arguments"] = pick("/function/arguments");
      norm.push_back(std::move(o));
    }
    std::string calls_text = "[tool_calls] " + json_text(norm);
    return text.empty() ? "[assistant]\n" + calls_text : "[assistant]\n" + text + "\n" + calls_text;
  }
  if (role == "tool") return "[tool result id=" + get_string(message, "tool_call_id").value_or("") + "]\n" + text;
  return "[" + role + "]\n" + text;
}

}  // namespace bridge
