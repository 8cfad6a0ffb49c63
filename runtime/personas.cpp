#include "runtime/personas.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/paths.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

const char* const kCodexPersonaHeader =
    "# velinto-rt: a Pi persona, rewritten by `velinto-rt install codex` and removed by uninstall";

std::optional<std::string> frontmatter_line_value(std::string_view fm, std::string_view key) {
  for (std::string_view line : split_lines(fm)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string v = trim(line.substr(key.size() + 1));
      std::size_t b = 0, e = v.size();
      while (b < e && v[b] == '"') ++b;
      while (e > b && v[e - 1] == '"') --e;
      v = v.substr(b, e - b);
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

bool tools_are_read_only(std::string_view tools) {
  std::size_t pos = 0;
  while (pos <= tools.size()) {
    std::size_t comma = tools.find(',', pos);
    std::string piece = trim(tools.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (piece == "edit" || piece == "write") return false;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

namespace {

std::optional<PiPersona> read_persona(const fs::path& file) {
  std::string fname = file.filename().string();
  auto dot = fname.rfind('.');
  if (dot == std::string::npos || dot == 0 || fname.substr(dot) != ".md") return std::nullopt;
  auto text = read_text_file(file);
  if (!text || text->rfind("---\n", 0) != 0) return std::nullopt;
  auto close = text->find("\n---\n", 3);
  if (close == std::string::npos) return std::nullopt;
  std::string fm = text->substr(4, close - 4 + 1);
  std::string body = text->substr(close + 5);
  PiPersona p;
  p.name = frontmatter_line_value(fm, "name").value_or(fname.substr(0, dot));
  if (p.name.empty()) return std::nullopt;
  for (char c : p.name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  auto desc = frontmatter_line_value(fm, "description");
  if (!desc) return std::nullopt;
  p.description = *desc;
  if (auto model = frontmatter_line_value(fm, "model")) {
    auto ends = [&](std::string_view s) {
      return model->size() >= s.size() && model->compare(model->size() - s.size(), s.size(), s) == 0;
    };
    p.model_class = ends("-flash") ? ModelClass::flash : ends("-fast") ? ModelClass::fast : ModelClass::other;
  }
  if (p.description.rfind("Read-only", 0) == 0) {
    p.read_only = true;
  } else if (auto tools = frontmatter_line_value(fm, "tools")) {
    p.read_only = tools_are_read_only(*tools);
  }
  p.instructions = trim(body);
  p.thinking = frontmatter_line_value(fm, "thinking");
  return p;
}

}  // namespace

std::vector<PiPersona> list_pi_personas(const fs::path& dir) {
  std::vector<PiPersona> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto p = read_persona(it->path())) out.push_back(std::move(*p));
  std::stable_sort(out.begin(), out.end(), [](const PiPersona& a, const PiPersona& b) { return a.name < b.name; });
  return out;
}

std::string codex_persona_toml(const PiPersona& p) {
  std::string name = p.name;
  std::replace(name.begin(), name.end(), '-', '_');
  std::string out(kCodexPersonaHeader);
  out += '\n';
  out += "name = " + compact(json::value(name)) + "\n";
  out += "description = " + compact(json::value(p.description)) + "\n";
  bool low = p.thinking ? *p.thinking == "low"
                        : (p.model_class == ModelClass::flash || p.model_class == ModelClass::fast);
  if (low) out += "model_reasoning_effort = \"low\"\n";
  out += "developer_instructions = " + compact(json::value(p.instructions)) + "\n";
  return out;
}

void remove_generated_personas(const fs::path& dir) {
  std::string header(kCodexPersonaHeader);
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto text = read_text_file(it->path());
    if (text && text->size() >= header.size() && text->compare(0, header.size(), header) == 0) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

Result<json::object> export_codex_personas(const fs::path& target, const std::vector<PiPersona>& personas) {
  remove_generated_personas(target);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return rt_error("io", ec.message());
  json::array written, kept;
  for (const auto& p : personas) {
    fs::path file = target / (p.name + ".toml");
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      kept.push_back(json::value(p.name));
      continue;
    }
    if (auto s = write_file_atomic(file, codex_persona_toml(p)); !s) return s.error();
    written.push_back(json::value(p.name));
  }
  json::object out;
  out["written"] = std::move(written);
  out["owner_files_kept"] = std::move(kept);
  return out;
}

Result<json::value> personas_verb(const std::vector<std::string>& pos) {
  auto personas = list_pi_personas(pi_agent_dir() / "agents");
  if (!pos.empty() && pos[0] == "export") {
    const char* home = std::getenv("HOME");
    auto r = export_codex_personas(fs::path(home ? home : "/") / ".codex" / "agents", personas);
    if (!r) return r.error();
    return json::value(std::move(*r));
  }
  json::array list;
  for (const auto& p : personas) {
    json::object o;
    o["name"] = p.name;
    o["description"] = p.description;
    o["read_only"] = p.read_only;
    o["thinking"] = p.thinking ? json::value(*p.thinking) : json::value(nullptr);
    list.push_back(std::move(o));
  }
  json::object out;
  out["personas"] = std::move(list);
  return json::value(std::move(out));
}

}  // namespace velinto_rt
