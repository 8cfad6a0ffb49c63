#include "memory_lookup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/command/command_runner.hpp"
#include "app/settings/text.hpp"
#include "journal_format.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;
using command::CommandFailure;

std::string name(const fs::path& dir) { return trimmed(dir.filename().string()); }

std::string beforeDoubleDash(const std::string& n) {
  auto at = n.find("--");
  return at == std::string::npos ? n : n.substr(0, at);
}

std::string loginName() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  const char* user = std::getenv("USER");
  return user ? user : "user";
}

}  // namespace

std::string NSR::resolveCanonicalRepoName(const fs::path& cwd) {
  const fs::path start = standardizedPath(cwd.string());
  fs::path dir = start;
  for (int looked = 0; looked < 16; ++looked) {
    std::error_code ec;
    const fs::path git = dir / ".git";
    if (fs::is_directory(git, ec)) {
      if (std::string n = name(dir); !n.empty()) return n;
    } else if (fs::exists(git, ec)) {
      std::ifstream in(git);
      if (in) {
        std::string line, gitdir;
        while (std::getline(in, line)) {
          if (line.rfind("gitdir:", 0) == 0) {
            gitdir = trimmed(line.substr(7));
            break;
          }
        }
        if (!gitdir.empty()) {
          fs::path p = gitdir[0] == '/' ? fs::path(gitdir) : dir / gitdir;
          p = standardizedPath(p.string());
          if (p.parent_path().filename() == "worktrees" && p.parent_path().parent_path().filename() == ".git") {
            if (std::string n = name(p.parent_path().parent_path().parent_path()); !n.empty()) return n;
          }
        }
        const std::string own = name(dir);
        if (std::string cut = beforeDoubleDash(own); !cut.empty()) return cut;
        if (!own.empty()) return own;
      }
    }
    if (dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  const std::string own = name(start);
  if (start.string().find("/_wt/") != std::string::npos && own.find("--") != std::string::npos) {
    if (std::string cut = beforeDoubleDash(own); !cut.empty()) return cut;
  }
  return own.empty() ? "default" : own;
}

std::string NSR::resolveBriselMemoryURI(const std::optional<std::string>& target, const fs::path& cwd) {
  const std::string t = trimmed(target.value_or("project"));
  if (t.rfind("brisel://", 0) == 0) return t;
  const std::string lower = settings::lower(t);
  if (lower == "user") return "brisel://user/" + loginName();
  if (lower == "memory" || lower == "global") return "brisel://memory/global";
  return "brisel://project/" + resolveCanonicalRepoName(cwd);
}

std::pair<std::string, std::string> NSR::lookupBriselMemoryById(std::int64_t id, const std::optional<std::string>& preferredTarget,
                                                                const fs::path& brisel, const fs::path& cwd,
                                                                const std::optional<std::string>& agentDir,
                                                                const std::optional<std::string>& briselBind,
                                                                const std::optional<std::string>& quenchetDir,
                                                                const base::CancelToken& cancel) {
  std::vector<std::string> targets;
  if (preferredTarget && !trimmed(*preferredTarget).empty()) {
    targets.push_back(resolveBriselMemoryURI(preferredTarget, cwd));
  } else {
    for (const char* t : {"project", "user", "global"}) targets.push_back(resolveBriselMemoryURI(std::string(t), cwd));
  }
  for (const auto& uri : targets) {
    command::RunOptions o;
    o.timeout = 15;
    o.agentDir = agentDir;
    o.briselBind = briselBind;
    o.quenchetDir = quenchetDir;
    o.workingDirectory = cwd;
    o.maxOutputBytes = 4194304;
    o.cancel = cancel;
    const std::string out = command::run(brisel, {"memory", "list", "--target", uri, "--limit", "1000", "--json"}, o);
    kc::Json reply;
    std::string error;
    if (!kc::parse_json(out, reply, error) || !reply.is_object()) continue;
    const kc::Json* memories = lastMember(reply, "memories");
    if (!memories || !memories->is_array()) continue;
    for (const kc::Json& entry : memories->items) {
      const kc::Json* entryId = lastMember(entry, "id");
      if (!entry.is_object() || !entryId || !entryId->is_number() || entryId->number != static_cast<double>(id)) continue;
      const std::string* content = stringMember(entry, "content");
      if (!content || content->empty()) break;
      const std::string* entryUri = stringMember(entry, "uri");
      return {entryUri ? *entryUri : uri, *content};
    }
  }
  throw CommandFailure("Memory entry with id " + std::to_string(id) + " was not found.");
}

}  // namespace velinto::native
