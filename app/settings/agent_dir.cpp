// The canonical agent folder, in a library of its own: the session store and the
// conversation projection key on it without linking the Keychain's Secret Service.
#include <cstdlib>

#include "app/settings/text.hpp"

#include "app/settings/keychain.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;

fs::path VelintoKeychain::canonicalAgentDir(const std::optional<std::string>& agentDir) {
  std::string path;
  if (agentDir && !agentDir->empty()) {
    path = *agentDir;
  } else if (const char* env = std::getenv("PI_CODING_AGENT_DIR"); env && *env) {
    path = env;
  } else {
    path = homeDirectory() + "/.pi/agent";
  }
  if (path == "~") path = homeDirectory();
  else if (path.rfind("~/", 0) == 0) path = homeDirectory() + path.substr(1);
  std::error_code ec;
  if (path.empty() || path[0] != '/') path = fs::current_path(ec).string() + "/" + path;
  fs::path standardized = fs::path(path).lexically_normal();
  fs::path resolved = fs::weakly_canonical(standardized, ec);
  if (ec) resolved = standardized;
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace velinto::settings
