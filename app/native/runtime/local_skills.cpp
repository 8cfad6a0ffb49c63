#include "local_skills.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/settings/text.hpp"
#include "json/json.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace {

namespace fs = std::filesystem;

// One spelling of a path for comparisons: absolute, "." and ".." folded, no final slash.
std::string standardized(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The user's home: HOME (no sandbox redirects it here), else the user database.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::optional<std::string> readUtf8(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  if (!kc::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string trimChars(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(chars) - first + 1));
}

class SkillScan {
 public:
  SkillScan(std::set<std::string> disabledPaths, std::set<std::string> disabledNames)
      : disabledPaths_(std::move(disabledPaths)), disabledNames_(std::move(disabledNames)) {}

  void scan(const fs::path& root, bool isPackage) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
    if (ec) return;
    std::sort(names.begin(), names.end());
    const bool commands = root.filename() == "commands";
    for (const std::string& name : names) {
      if (name.empty() || name.front() == '.') continue;
      const fs::path entry = root / name;
      fs::path file = entry / "SKILL.md";
      std::string slug = name;
      if (commands && settings::lower(fs::path(name).extension().string()) == ".md") {
        file = entry;
        slug = fs::path(name).stem().string();
      }
      const std::string filePath = standardized(file);
      if (!isPackage && (disabledNames_.count(slug) || disabledPaths_.count(standardized(entry)) || disabledPaths_.count(filePath))) {
        continue;
      }
      if (listedPaths_.count(filePath)) continue;
      auto text = readUtf8(file);
      if (!text) continue;
      std::string skillName = slug, description = slug;
      std::size_t at = 0;
      for (int line = 0; line < 20 && at <= text->size(); ++line) {
        std::size_t lf = text->find('\n', at);
        std::string_view raw(text->data() + at, (lf == std::string::npos ? text->size() : lf) - at);
        at = lf == std::string::npos ? text->size() + 1 : lf + 1;
        const std::string trimmedLine = trimChars(raw, " \t");
        const std::string lower = settings::lower(trimmedLine);
        if (lower.rfind("name:", 0) == 0) {
          std::string value = trimChars(std::string_view(trimmedLine).substr(5), " \"'");
          if (!value.empty()) skillName = value;
        } else if (lower.rfind("description:", 0) == 0) {
          description = trimChars(std::string_view(trimmedLine).substr(12), " \"'");
        }
      }
      if (listedNames_.count(skillName)) continue;
      listedPaths_.insert(filePath);
      listedNames_.insert(skillName);
      found_.push_back({skillName, description, filePath});
    }
  }
  std::vector<LocalSkill> take() { return std::move(found_); }

 private:
  std::set<std::string> disabledPaths_, disabledNames_, listedPaths_, listedNames_;
  std::vector<LocalSkill> found_;
};

}  // namespace

std::vector<LocalSkill> NativeSessionRuntime::discoverLocalSkills(const std::optional<std::string>& agentDir,
                                                                  std::optional<bool> includeGlobalAgents,
                                                                  const std::optional<std::string>& cwd) {
  const fs::path agentRoot = NativeSessionStore::agentRootURL(agentDir);
  std::vector<std::string> entries;
  if (auto text = readUtf8(agentRoot / "settings.json")) {
    kc::Json doc;
    std::string error;
    if (kc::parse_json(*text, doc, error) && doc.is_object()) {
      if (const kc::Json* skills = doc.find("skills"); skills && skills->is_array()) {
        for (const kc::Json& e : skills->items) {
          if (e.is_string()) entries.push_back(e.text);
        }
      }
    }
  }
  const std::string home = homeFolder();
  bool global = includeGlobalAgents.value_or(!agentDir || agentDir->empty());
  const std::string homeAgents = "!" + standardized(fs::path(home) / ".agents/skills") + "/**";
  if (std::find(entries.begin(), entries.end(), "!~/.agents/skills/**") != entries.end() ||
      std::find(entries.begin(), entries.end(), homeAgents) != entries.end()) {
    global = false;
  }
  std::set<std::string> disabledPaths, disabledNames;
  for (const std::string& e : entries) {
    if (e.rfind("-skills/", 0) == 0) {
      disabledNames.insert(e.substr(8));
    } else if (e.rfind("-", 0) == 0) {
      std::string path = e.substr(1);
      if (path.rfind("~", 0) == 0) path = home + path.substr(1);
      if (!path.empty() && path.front() == '/') disabledPaths.insert(standardized(path));
    }
  }

  SkillScan scan(std::move(disabledPaths), std::move(disabledNames));
  scan.scan(agentRoot / "skills", false);
  if (global && !home.empty()) {
    scan.scan(fs::path(home) / ".pi/agent/skills", false);
    for (const char* sub : {".agents/skills", ".claude/skills", ".claude/commands", ".codex/skills", ".gemini/config/skills",
                            ".gemini/antigravity/skills", ".gemini/antigravity-cli/skills", ".gemini/skills"}) {
      scan.scan(fs::path(home) / sub, false);
    }
  }
  if (cwd && !cwd->empty()) {
    for (const char* sub : {".pi/skills", ".agents/skills", ".claude/skills", ".claude/commands", ".codex/skills", ".gemini/skills"}) {
      scan.scan(fs::path(*cwd) / sub, false);
    }
  }
  scan.scan(agentRoot / "npm/node_modules/@kestrum-internal/pi-kestrum/skills", true);
  return scan.take();
}

}  // namespace velinto::native
