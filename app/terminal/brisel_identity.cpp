#include "brisel_identity.hpp"

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "app/settings/text.hpp"
#include "base/utf8.hpp"

#include <boost/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace velinto::terminal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdentityRequired = "IDENTITY_REQUIRED";
constexpr std::int64_t kOutputCap = 4 * 1024 * 1024;

command::RunOptions runOptions(double timeout, const std::optional<std::string>& agentDir,
                               const std::optional<std::string>& briselBind, const std::optional<std::string>& quenchetDir) {
  command::RunOptions o;
  o.timeout = timeout;
  o.agentDir = agentDir;
  o.briselBind = briselBind;
  o.quenchetDir = quenchetDir;
  o.maxOutputBytes = kOutputCap;
  o.allowTruncation = false;
  o.acceptedStatuses = {0};
  o.retainFailureOutput = true;
  return o;
}

void removeOutput(const command::CommandExitFailure& failure) {
  std::error_code ec;
  if (!failure.outputDirectory.empty()) fs::remove_all(failure.outputDirectory, ec);
}

std::pair<std::string, std::string> accountNames() {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw) return {};
  std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
  // The full name is the first comma-separated field of the user database's comment.
  if (auto comma = gecos.find(','); comma != std::string::npos) gecos.resize(comma);
  return {gecos, pw->pw_name ? pw->pw_name : ""};
}

}  // namespace

bool isBriselIdentityRequired(const command::CommandExitFailure& failure) {
  if (!failure.exitedNormally || failure.exitCode != 3) return false;
  boost::system::error_code ec;
  auto doc = boost::json::parse(failure.stdoutBytes, ec);
  if (!ec && doc.is_object()) {
    if (auto* error = doc.as_object().if_contains("error"); error && error->is_object()) {
      if (auto* code = error->as_object().if_contains("code"); code && code->is_string())
        return code->as_string() == kIdentityRequired;
    }
  }
  return base::utf8::lossy(failure.stdoutBytes).find(kIdentityRequired) != std::string::npos ||
         base::utf8::lossy(failure.stderrBytes).find(kIdentityRequired) != std::string::npos;
}

std::string briselDisplayName(const std::string& fullName, const std::string& shortName) {
  if (auto name = settings::trimmed(fullName); !name.empty()) return name;
  if (!shortName.empty()) return shortName;
  return "User";
}

bool ensureBriselLocalIdentity(const BriselIdentityRequest& request) {
  fs::path cli;
  try {
    cli = request.cli ? *request.cli : command::locate("brisel");
  } catch (...) {
    return false;
  }
  std::vector<std::string> base;
  if (request.db && !request.db->empty()) base.insert(base.end(), {"--db", *request.db});
  if (request.vault && !request.vault->empty()) base.insert(base.end(), {"--vault", *request.vault});
  base.push_back("--json");

  auto options = [&](double timeout) {
    auto o = runOptions(timeout, request.agentDir, request.briselBind, request.quenchetDir);
    if (request.environment) o.environment = request.environment;
    return o;
  };
  try {
    auto show = base;
    show.insert(show.end(), {"identity", "show"});
    command::run(cli, show, options(5));
    return true;
  } catch (const command::CommandExitFailure& failure) {
    if (!isBriselIdentityRequired(failure)) return false;
    removeOutput(failure);
  } catch (...) {
    return false;
  }
  try {
    auto [full, login] = accountNames();
    auto init = base;
    init.insert(init.end(), {"identity", "init", "--local", "--display-name", briselDisplayName(full, login)});
    command::run(cli, init, options(10));
    return true;
  } catch (...) {
    return false;
  }
}

std::string runBriselSkillsContext(const fs::path& brisel, const std::string& cwd, const BriselRunScope& scope,
                                   const fs::path& workingDirectory) {
  const std::vector<std::string> args = {"skills", "context", "--cwd", cwd, "--json"};
  auto options = runOptions(10, scope.agentDir, scope.briselBind, scope.quenchetDir);
  options.workingDirectory = workingDirectory;
  try {
    return command::run(brisel, args, options);
  } catch (const command::CommandExitFailure& first) {
    if (!isBriselIdentityRequired(first)) throw;
    const bool repaired = ensureBriselLocalIdentity(
        {.cli = brisel, .agentDir = scope.agentDir, .briselBind = scope.briselBind, .quenchetDir = scope.quenchetDir});
    if (!repaired) throw;
    removeOutput(first);
  }
  return command::run(brisel, args, options);
}

}  // namespace velinto::terminal
