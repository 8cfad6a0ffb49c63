#include "engine/skills/api/request_schema.hpp"

#include "engine/skills/package_path.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/skills/skill_uri.hpp"

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace brisel::skills::api {

namespace {

using records::Value;
using store::SkillError;
using store::SkillErrorCode;

SkillError invalid(std::string message) { return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, std::move(message)); }

struct VerbMembers {
  std::string_view verb, members;
};
// Each verb's own members, besides the three every request may carry.
constexpr VerbMembers kVerbMembers[] = {
    {"get", "selector view include_manifest"},
    {"run", "load_id path args output_dir timeout_ms session_handle dependencies"},
    {"file", "selector path offset_bytes length_bytes"},
    {"find", "query scopes resolution mode levels limit cursor min_score allow_partial"},
    {"load", "selector activate session_handle"},
    {"sync", "peer scope"},
    {"patch",
     "selector patch_kind operations expected_heads idempotency_key change_reason archive_id proposal_id "
     "base_read_receipt_id policy_edit_consent wait_ms"},
    {"fetch", "peer scope package_id revision path digest"},
    {"import", "scope source selection replace expected_heads idempotency_key change_reason wait_ms"},
    {"delete", "selector expected_heads idempotency_key change_reason"},
    {"status", "selector job_id"},
    {"export", "selector uri destination format"},
    {"inspect", "source"},
    {"validate", "source"},
    {"catalog", "scope resolution cursor limit"},
    {"resolve", "selector decision source selection expected_heads idempotency_key change_reason"},
    {"publish", "source target_scope expected_heads idempotency_key change_reason policy_id"},
    {"refresh", "scopes"},
    {"resource", "load_id mode paths path materialize_all offset_bytes length_bytes session_handle"},
    {"feedback",
     "load_id event outcome tool_name tool_call_id parent_tool_call_id association duration_ms note session_handle"},
    {"deactivate", "load_id session_handle"},
    {"authorize-tool", "tool_name tool_call_id parent_tool_call_id input session_handle load_ids args_json"},
    {"native-snapshot", "session_handle"},
};

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool permitted(const std::vector<std::string_view>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Members in ascending byte order (the value keeps them so): the first one that is not
// permitted, or that is null, decides.
SkillCheck check_members(const Value& object, const std::vector<std::string_view>& names) {
  for (const auto& [name, value] : object.as_object()) {
    if (!permitted(names, name)) return invalid("unknown request key '" + name + "'");
    if (value.is_null()) return invalid("'" + name + "' cannot be null");
  }
  return std::nullopt;
}

bool is_nonempty_string(const Value* v) {
  return v && v->is_string() && !v->as_string().empty() && v->as_string().find('\0') == std::string::npos;
}

SkillCheck require_nonempty_string(const Value& object, std::string_view name) {
  if (is_nonempty_string(object.find(name))) return std::nullopt;
  return invalid("'" + std::string(name) + "' must be a nonempty string");
}

SkillCheck optional_nonempty_string(const Value& object, std::string_view name) {
  return object.find(name) ? require_nonempty_string(object, name) : std::nullopt;
}

bool is_string_array(const Value* v) {
  if (!v || !v->is_array()) return false;
  for (const auto& e : v->as_array())
    if (!is_nonempty_string(&e)) return false;
  return true;
}

SkillCheck string_array_error(std::string_view name) {
  return invalid("'" + std::string(name) + "' must be an array of strings");
}

// A required (or present) enumeration: absent where required, not a string, or not one
// of the words, all read "invalid '<name>'".
SkillCheck check_enum(const Value& object, std::string_view name, std::string_view words, bool required) {
  const Value* v = object.find(name);
  if (!v && !required) return std::nullopt;
  if (v && v->is_string())
    for (auto w : split_words(words))
      if (w == v->as_string()) return std::nullopt;
  return invalid("invalid '" + std::string(name) + "'");
}

template <typename T>
SkillCheck error_of(const store::SkillResult<T>& r) {
  if (auto* e = std::get_if<SkillError>(&r)) return *e;
  return std::nullopt;
}

struct Range {
  std::string_view name;
  uint64_t min, max;
};
constexpr Range kRanges[] = {
    {"limit", 1, 100},
    {"offset_bytes", 0, UINT64_MAX},
    {"length_bytes", 1, 1048576},
    {"timeout_ms", 1, 3600000},
    {"wait_ms", 0, 3600000},
    {"duration_ms", 0, UINT64_MAX},
};

SkillCheck check_expected_heads(const Value& v) {
  if (!is_string_array(&v)) return string_array_error("expected_heads");
  std::set<std::string> seen;
  for (const auto& e : v.as_array())
    if (auto bad = error_of(Digest::from_hex_prefixed(e.as_string()))) return bad;
  for (const auto& e : v.as_array())
    if (!seen.insert(e.as_string()).second) return invalid("duplicate expected_heads");
  return std::nullopt;
}

// The rules between members, per verb.
SkillCheck check_verb_rules(std::string_view verb, const Value& r) {
  auto has = [&](std::string_view name) { return r.find(name) != nullptr; };
  if (verb == "publish") {
    if (!has("target_scope") || !has("source")) return invalid("source and target_scope required");
    if (!is_string_array(r.find("expected_heads"))) return string_array_error("expected_heads");
    if (auto e = require_nonempty_string(r, "idempotency_key")) return e;
    return require_nonempty_string(r, "change_reason");
  }
  if (verb == "refresh") return has("scopes") ? std::nullopt : SkillCheck(invalid("scopes required"));
  if (verb == "resolve") {
    if (auto e = check_enum(r, "decision", "merge delete restore", true)) return e;
    if (r["decision"].as_string() == "delete" && has("source")) return invalid("resolve delete disallows source");
    return std::nullopt;
  }
  if (verb == "find") {
    if (auto e = require_nonempty_string(r, "query")) return e;
    return check_enum(r, "mode", "semantic keywords", true);
  }
  if (verb == "sync" || verb == "fetch") {
    if (auto e = require_nonempty_string(r, "peer")) return e;
    if (!has("scope")) return invalid("scope required");
    if (verb == "fetch")
      for (auto name : {"package_id", "revision", "path", "digest"})
        if (auto e = require_nonempty_string(r, name)) return e;
    return std::nullopt;
  }
  if (verb == "patch") {
    if (auto e = check_enum(r, "patch_kind", "file_patch definition_patch", false)) return e;
    return check_patch_operations(r);
  }
  if (verb == "import") {
    if (auto e = check_enum(r, "replace", "create full", true)) return e;
    const Value* heads = r.find("expected_heads");
    if (r["replace"].as_string() == "create" && heads && !heads->as_array().empty())
      return invalid("create requires empty expected_heads");
    return std::nullopt;
  }
  if (verb == "export") {
    if (auto e = check_enum(r, "format", "directory zip", false)) return e;
    if (has("uri") == has("selector")) return invalid("export requires exactly one of selector or uri");
    return std::nullopt;
  }
  if (verb == "status") {
    if (has("selector") == has("job_id")) return invalid("status requires exactly one selector or job_id");
    return std::nullopt;
  }
  if (verb == "resource") {
    if (auto e = check_enum(r, "mode", "read materialize", true)) return e;
    if (r["mode"].as_string() == "read" && (has("paths") || has("materialize_all")))
      return invalid("read disallows materialize fields");
    if (r["mode"].as_string() == "materialize" && has("path")) return invalid("materialize disallows read path");
    return std::nullopt;
  }
  if (verb == "feedback") {
    if (auto e = check_enum(r, "event", "read activated deactivated tool_used assessment", true)) return e;
    return check_enum(r, "outcome", "helpful unhelpful uncertain succeeded failed", false);
  }
  return std::nullopt;
}

const VerbMembers* find_verb(std::string_view verb) {
  for (const auto& v : kVerbMembers)
    if (v.verb == verb) return &v;
  return nullptr;
}

}  // namespace

bool is_skills_verb(std::string_view verb) { return find_verb(verb) != nullptr; }

SkillCheck check_scope_object(const Value& value) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKinds = {
      {{"personal", "user_id"}, {"team", "team_id"}, {"project", "project_id"}}};
  const Value* kind = value.is_object() ? value.find("kind") : nullptr;
  std::string_view id_member;
  if (kind && kind->is_string())
    for (const auto& [k, member] : kKinds)
      if (k == kind->as_string()) id_member = member;
  if (id_member.empty()) return invalid("invalid scope kind");
  if (auto e = check_members(value, {"kind", id_member})) return e;
  if (auto e = require_nonempty_string(value, id_member)) return e;
  return error_of(skill_scope_from_json(value));
}

SkillCheck check_selector_object(const Value& value) {
  if (!value.is_object()) return invalid("request object required");
  if (auto e = check_members(value, {"uri", "revision"})) return e;
  if (auto e = require_nonempty_string(value, "uri")) return e;
  auto uri = SkillUri::parse(value["uri"].as_string());
  if (auto e = error_of(uri)) return e;
  if (value.find("revision")) {
    if (auto e = require_nonempty_string(value, "revision")) return e;
    auto revision = Digest::from_hex_prefixed(value["revision"].as_string());
    if (auto e = error_of(revision)) return e;
    const auto& named = std::get<SkillUri>(uri).revision;
    if (named && named->text() != std::get<Digest>(revision).text()) return invalid("conflicting selector revisions");
  }
  return std::nullopt;
}

SkillCheck check_source_object(const Value& value) {
  struct SourceKind {
    std::string_view kind, members;
  };
  static constexpr SourceKind kSources[] = {
      {"zip", "kind path"},
      {"directory", "kind path"},
      {"git", "kind url commit subdir"},
      {"mcp", "kind server_label tools_document template_digest"},
      {"inline", "kind skill_md"},
      {"definition", "kind frontmatter body"},
  };
  const Value* kind = value.is_object() ? value.find("kind") : nullptr;
  const SourceKind* source = nullptr;
  if (kind && kind->is_string())
    for (const auto& s : kSources)
      if (s.kind == kind->as_string()) source = &s;
  if (!source) return invalid("invalid source kind");
  const auto members = split_words(source->members);
  if (auto e = check_members(value, members)) return e;
  for (auto name : members) {
    if (name == "kind" || name == "frontmatter" || name == "body" || name == "tools_document") continue;
    if (name == "subdir" && !value.find(name)) continue;
    if (auto e = require_nonempty_string(value, name)) return e;
  }
  if (source->kind == "definition" && !(value["frontmatter"].is_object() && value["body"].is_string()))
    return invalid("definition requires frontmatter object and body string");
  return std::nullopt;
}

SkillCheck check_patch_operations(const Value& request) {
  const Value* operations = request.find("operations");
  if (!operations || !operations->is_array() || operations->as_array().empty())
    return invalid("nonempty operations required");
  for (const auto& op : operations->as_array()) {
    const Value* name = op.is_object() ? op.find("op") : nullptr;
    const std::string kind = name && name->is_string() ? name->as_string() : std::string();
    std::vector<std::string_view> members;
    if (kind == "put_file") members = {"op", "path", "bytes_base64", "executable"};
    else if (kind == "remove_file") members = {"op", "path"};
    else if (kind == "replace_text") members = {"op", "path", "old_text", "new_text"};
    else return invalid("invalid patch operation");
    if (auto e = check_members(op, members)) return e;
    if (kind == "put_file" && !(op["bytes_base64"].is_string() && op["executable"].is_bool()))
      return invalid("put_file needs bytes_base64 and executable");
    if (kind == "replace_text") {
      if (auto e = require_nonempty_string(op, "old_text")) return e;
      if (!op["new_text"].is_string()) return invalid("new_text must be a string");
    }
    if (auto e = require_nonempty_string(op, "path")) return e;
    if (auto e = validate_relative_path(op["path"].as_string())) return e;
  }
  const Value* patch_kind = request.find("patch_kind");
  if (patch_kind && patch_kind->is_string() && patch_kind->as_string() == "definition_patch")
    for (const auto& op : operations->as_array())
      if (op["op"].as_string() != "replace_text" || op["path"].as_string() != "SKILL.md")
        return invalid("definition_patch accepts SKILL.md replace_text only");
  return std::nullopt;
}

SkillCheck validate_skill_request(std::string_view verb, const Value& r) {
  const VerbMembers* spec = find_verb(verb);
  if (!spec) return invalid("unknown skills verb '" + std::string(verb) + "'");
  if (!r.is_object()) return invalid("request object required");
  const std::string permitted_text = "schema_version request_id context_handle " + std::string(spec->members);
  if (auto e = check_members(r, split_words(permitted_text))) return e;

  const Value* version = r.find("schema_version");
  if (!version || version->type() != Value::Type::unsigned_integer || version->as_u64() != 1)
    return invalid("schema_version must be 1");
  if (auto e = require_nonempty_string(r, "request_id")) return e;
  for (auto name : {"context_handle", "load_id", "path", "output_dir", "destination", "job_id", "archive_id",
                    "proposal_id", "base_read_receipt_id", "idempotency_key", "change_reason", "tool_name",
                    "tool_call_id", "parent_tool_call_id", "session_handle", "association", "selection", "uri"})
    if (auto e = optional_nonempty_string(r, name)) return e;

  if (const Value* scope = r.find("scope"))
    if (auto e = check_scope_object(*scope)) return e;
  if (const Value* scopes = r.find("scopes")) {
    if (!scopes->is_array()) return invalid("scopes must be array");
    for (const auto& s : scopes->as_array())
      if (auto e = check_scope_object(s)) return e;
  }
  if (const Value* selector = r.find("selector"))
    if (auto e = check_selector_object(*selector)) return e;
  if (const Value* target = r.find("target_scope"))
    if (auto e = check_scope_object(*target)) return e;
  if (const Value* source = r.find("source")) {
    if (verb == "publish") {
      if (auto e = check_selector_object(*source)) return e;
      if (auto e = require_nonempty_string(*source, "revision")) return e;
    } else if (auto e = check_source_object(*source)) {
      return e;
    }
  }
  if (const Value* heads = r.find("expected_heads"))
    if (auto e = check_expected_heads(*heads)) return e;
  for (auto name : {"paths", "args", "load_ids", "dependencies"}) {
    const Value* v = r.find(name);
    if (!v) continue;
    if (!is_string_array(v) || (std::string_view(name) == "paths" && v->as_array().empty()))
      return string_array_error(name);
  }
  if (const Value* args = r.find("args_json"); args && !args->is_object()) return invalid("args_json must be an object");
  for (auto name : {"include_manifest", "allow_partial", "activate", "materialize_all", "policy_edit_consent"})
    if (const Value* v = r.find(name); v && !v->is_bool()) return invalid("'" + std::string(name) + "' must be boolean");
  for (const auto& range : kRanges) {
    const Value* v = r.find(range.name);
    if (!v) continue;
    if (v->type() != Value::Type::unsigned_integer || v->as_u64() < range.min || v->as_u64() > range.max)
      return invalid("'" + std::string(range.name) + "' is outside " + std::to_string(range.min) + ".." +
                     std::to_string(range.max));
  }
  if (auto e = check_enum(r, "resolution", "effective all", false)) return e;
  if (auto e = check_enum(r, "view", "metadata overview definition manifest", false)) return e;
  if (auto e = optional_nonempty_string(r, "cursor")) return e;
  if (const Value* levels = r.find("levels")) {
    bool ok = levels->is_array();
    if (ok)
      for (const auto& l : levels->as_array())
        ok = ok && l.type() == Value::Type::unsigned_integer && l.as_u64() <= 2;
    if (!ok) return invalid("levels must be an array of 0,1,2");
  }
  if (const Value* score = r.find("min_score")) {
    const bool finite = score->type() == Value::Type::floating ? std::isfinite(score->as_f64()) : score->is_number();
    if (!finite) return invalid("min_score must be finite");
  }
  return check_verb_rules(verb, r);
}

}  // namespace brisel::skills::api
