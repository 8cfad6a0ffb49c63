#include "runtime/tool_specs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

// toml++ is header-only and heavy: this is the only file that includes it.
#include <toml++/toml.h>

#include "runtime/small_views.hpp"

namespace velinto_rt {

// Written by the build from specs/tools.toml and specs/rules/runtime.md.
extern const char kEmbeddedToolsToml[];
extern const std::size_t kEmbeddedToolsTomlSize;
extern const char kEmbeddedRuntimeRules[];
extern const std::size_t kEmbeddedRuntimeRulesSize;

namespace {

RtError specs_error(std::string message) { return rt_error("invalid_specs", std::move(message)); }

json::value toml_to_json(const toml::node& node);

// toml++ keeps a table's keys sorted; the document's order comes back from where each
// key was written.
std::vector<std::pair<const toml::key*, const toml::node*>> keys_in_written_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : t) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    if (pa.line != pb.line) return pa.line < pb.line;
    return pa.column < pb.column;
  });
  return entries;
}

json::value toml_to_json(const toml::node& node) {
  if (auto s = node.as_string()) return json::value(s->get());
  if (auto i = node.as_integer()) return json::value(static_cast<std::int64_t>(i->get()));
  if (auto f = node.as_floating_point()) {
    double d = f->get();
    if (!std::isfinite(d)) return json::value(nullptr);
    return json::value(d);
  }
  if (auto b = node.as_boolean()) return json::value(b->get());
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream text;
    node.visit([&](const auto& v) { text << v; });
    return json::value(text.str());
  }
  if (auto a = node.as_array()) {
    json::array out;
    for (const auto& element : *a) out.push_back(toml_to_json(element));
    return out;
  }
  if (auto t = node.as_table()) {
    json::object out;
    for (const auto& [key, value] : keys_in_written_order(*t))
      out[std::string(key->str())] = toml_to_json(*value);
    return out;
  }
  return json::value(nullptr);
}

std::vector<std::string> string_elements(const json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

std::optional<std::string> optional_text(const json::value* v) { return as_string(v); }

Result<ToolSpec> read_tool(const json::value& entry, std::set<std::string>& seen) {
  ToolSpec spec;
  const json::value* name = member(entry, "name");
  if (name == nullptr || !name->is_string()) return specs_error("tool without name");
  spec.name = std::string(name->get_string());
  if (!seen.insert(spec.name).second) return specs_error("duplicate tool " + spec.name);

  if (const json::value* h = member(entry, "handler"); h && h->is_string()) {
    std::string handler(h->get_string());
    if (handler != "native" && handler != "brisel" && handler != "exec")
      return specs_error(spec.name + ": unknown handler " + handler);
    spec.handler = handler;
  }

  const json::value* input = member(entry, "input");
  spec.input_schema["type"] = "object";
  spec.input_schema["properties"] = input ? *input : json::value(json::object());
  if (const json::value* req = member(entry, "required"); req && req->is_array() && !req->get_array().empty()) {
    for (const auto& element : req->get_array()) {
      std::string wanted = element.is_string() ? std::string(element.get_string()) : std::string();
      bool known = input && input->is_object() && input->get_object().contains(wanted);
      if (!known) return specs_error(spec.name + ": required " + wanted + " is not an input");
    }
    spec.input_schema["required"] = *req;
  }

  if (const json::value* opt = member(entry, "opt"); opt && opt->is_object())
    for (const auto& kv : opt->get_object())
      spec.opt.emplace_back(std::string(kv.key()), string_elements(&kv.value()));
  if (const json::value* flag = member(entry, "flag"); flag && flag->is_object())
    spec.flag = flag_entries(flag->get_object());
  spec.argv = string_elements(member(entry, "argv"));
  if (spec.handler != "native" && spec.argv.empty())
    return specs_error(spec.name + ": " + spec.handler + " handler needs argv");

  if (const json::value* p = member(entry, "pack"); p && p->is_string()) spec.pack = std::string(p->get_string());
  spec.description = text_or(member(entry, "description"));
  spec.program = optional_text(member(entry, "program"));
  if (auto t = as_i64(member(entry, "timeout")); t && *t >= 0) spec.timeout = static_cast<std::uint64_t>(*t);
  spec.stdin_param = optional_text(member(entry, "stdin"));
  if (const json::value* env = member(entry, "env"); env && env->is_object())
    for (const auto& kv : env->get_object())
      spec.env.emplace_back(std::string(kv.key()), text_or(&kv.value()));
  spec.cwd = optional_text(member(entry, "cwd"));
  if (const json::value* ok = member(entry, "ok_exit"); ok && ok->is_array()) {
    spec.ok_exit.clear();
    for (const auto& e : ok->get_array())
      if (e.is_int64()) spec.ok_exit.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(e.get_int64())));
  }
  const json::value* optional = member(entry, "optional");
  spec.optional = optional && optional->is_bool() && optional->get_bool();
  return spec;
}

}  // namespace

Result<std::vector<ToolSpec>> parse_tool_specs(std::string_view document) {
  toml::table root;
  try {
    root = toml::parse(document, std::string_view("tools.toml"));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return specs_error("tools.toml: " + std::string(e.description()) + " at line " +
                       std::to_string(at.line) + " column " + std::to_string(at.column));
  }
  const toml::array* tools = root["tool"].as_array();
  if (tools == nullptr) return specs_error("tools.toml: no [[tool]] entries");
  std::vector<ToolSpec> out;
  std::set<std::string> seen;
  for (const auto& element : *tools) {
    auto spec = read_tool(toml_to_json(element), seen);
    if (!spec) return spec.error();
    out.push_back(std::move(*spec));
  }
  return out;
}

std::string_view embedded_tools_toml() { return {kEmbeddedToolsToml, kEmbeddedToolsTomlSize}; }
std::string_view embedded_runtime_rules() { return {kEmbeddedRuntimeRules, kEmbeddedRuntimeRulesSize}; }

const std::vector<ToolSpec>& tool_table() {
  static const std::vector<ToolSpec> table = [] {
    auto parsed = parse_tool_specs(embedded_tools_toml());
    if (!parsed) {
      std::fprintf(stderr, "embedded tools.toml: %s\n", parsed.error().message.c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return table;
}

}  // namespace velinto_rt
