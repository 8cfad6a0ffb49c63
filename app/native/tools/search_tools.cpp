// grep and find: content search with ripgrep and file search with fd, bounded for the model.
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "base/utf8.hpp"
#include "path_guard.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

namespace {

constexpr std::size_t kSearchCap = 51200;

command::RunOptions searchOptions(const ToolCall& call) {
  return {.timeout = 15,
          .agentDir = call.context.agentDir,
          .briselBind = call.context.briselBind,
          .quenchetDir = call.context.quenchetDir,
          .workingDirectory = call.base,
          .maxOutputBytes = kSearchCap + 1,
          .allowTruncation = true,
          .cloudToken = command::CloudToken::exclude,
          .cancel = call.context.cancel};
}

// fd, or fdfind as Debian installs it.
fs::path locateFd() {
  try {
    return command::locate("fd");
  } catch (const CommandFailure&) {
    return command::locate("fdfind");
  }
}

// fd before 9 has no "--no-require-git" (it then honours .gitignore only inside a git
// checkout); asked once per fd binary.
bool fdKnowsNoRequireGit(const fs::path& fd) {
  static std::mutex lock;
  static std::map<std::string, bool> known;
  std::lock_guard hold(lock);
  auto it = known.find(fd.string());
  if (it != known.end()) return it->second;
  const auto help = command::shortCommandOutput(fd.string(), {"--help"});
  return known[fd.string()] = help && help->find("--no-require-git") != std::string::npos;
}

bool insideGitCheckout(const fs::path& root) {
  for (fs::path dir = root;; dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) == 0) return true;
    if (dir.parent_path() == dir) return false;
  }
}

}  // namespace

std::string grepTool(const ToolCall& call) {
  auto pattern = nonEmptyString(call.args, "pattern");
  if (!pattern) throw CommandFailure("grep requires pattern.");
  const fs::path root = NSR::resolvePath(stringArgument(call.args, "path").value_or("."), call.base);
  const fs::path rg = command::locate("rg");
  std::vector<std::string> arguments{"--line-number", "--no-heading", "--color=never"};
  if (boolArgument(call.args, "ignoreCase", false)) arguments.push_back("-i");
  if (boolArgument(call.args, "literal", false)) arguments.push_back("-F");
  if (auto context = integerArgument(call.args, "context"); context && *context >= 1) {
    arguments.insert(arguments.end(), {"-C", std::to_string(std::min<std::int64_t>(*context, 20))});
  }
  if (auto glob = nonEmptyString(call.args, "glob")) arguments.insert(arguments.end(), {"-g", *glob});
  arguments.insert(arguments.end(), {"-e", *pattern, root.string()});
  const std::int64_t limit = clampedInteger(call.args, "limit", 100, 1, 1000);

  auto options = searchOptions(call);
  options.acceptedStatuses = {0, 1};
  const std::string out = command::run(rg, arguments, options);
  const bool cut = out.size() > kSearchCap;
  const std::string text = trimmedText(lossyPrefix(out, kSearchCap));
  if (text.empty()) return cut ? "[Output truncated at 50 KB; refine the search.]" : "No matches found";

  std::string kept;
  std::int64_t lines = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (lines == limit) break;
    if (lines > 0) kept += '\n';
    kept.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    ++lines;
    if (end == std::string::npos) {
      start = text.size() + 1;
      break;
    }
    start = end + 1;
  }
  const bool moreLines = start <= text.size();
  if (moreLines || cut) kept += "\n[Output truncated to " + std::to_string(lines) + " lines / 50 KB.]";
  return kept;
}

std::string findTool(const ToolCall& call) {
  auto pattern = nonEmptyString(call.args, "pattern");
  if (!pattern) throw CommandFailure("find requires pattern.");
  const fs::path root = NSR::resolvePath(stringArgument(call.args, "path").value_or("."), call.base);
  const std::int64_t limit = clampedInteger(call.args, "limit", 500, 1, 1000);
  const fs::path fd = locateFd();
  std::vector<std::string> arguments{"--glob", "--color=never", "--hidden", "--print0"};
  if (!insideGitCheckout(root) && fdKnowsNoRequireGit(fd)) arguments.push_back("--no-require-git");
  arguments.insert(arguments.end(), {"--max-results", std::to_string(limit)});
  std::string glob = *pattern;
  if (glob.find('/') != std::string::npos) {
    arguments.push_back("--full-path");
    if (glob.rfind("/", 0) != 0 && glob.rfind("**/", 0) != 0) glob = "**/" + glob;
  }
  arguments.insert(arguments.end(), {"--", glob, root.string()});

  const std::string out = command::run(fd, arguments, searchOptions(call));
  const bool cut = out.size() > kSearchCap;
  std::string_view kept = std::string_view(out).substr(0, kSearchCap);
  const std::size_t lastNul = kept.rfind('\0');
  kept = lastNul == std::string_view::npos ? std::string_view() : kept.substr(0, lastNul + 1);

  const std::string prefix = root == "/" ? "/" : root.string() + "/";
  std::vector<std::string_view> entries;
  for (std::size_t start = 0; start < kept.size();) {
    const std::size_t end = kept.find('\0', start);
    const std::string_view entry = kept.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (!base::utf8::is_valid(entry) || entry.substr(0, prefix.size()) != prefix) {
      throw CommandFailure("fd returned a path that cannot be represented relative to " + root.string() + ".");
    }
    const std::string_view rest = entry.substr(prefix.size());
    if (rest.find_first_of("\r\n") != std::string_view::npos) {
      throw CommandFailure("fd returned a path containing a newline under " + root.string() + ".");
    }
    entries.push_back(rest);
  }
  if (entries.empty()) return cut ? "[Output truncated at 50 KB; refine the search.]" : "No files found";
  std::string text;
  for (const auto& e : entries) {
    if (!text.empty()) text += '\n';
    text += e;
  }
  if (cut || static_cast<std::int64_t>(entries.size()) >= limit) text += "\n[Result or 50 KB limit reached; refine the search.]";
  return text;
}

}  // namespace velinto::native::tools
