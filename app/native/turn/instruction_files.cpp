#include "instruction_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "anthropic_messages.hpp"
#include "journal_format.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace {

namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;

std::int64_t lineCountOf(const std::string& text) {
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::optional<ExternalInstructionFile> loadOne(const std::string& rawPath, bool isGlobal, std::set<std::string>& exclude) {
  const std::string path = NSR::standardizedPath(rawPath);
  if (exclude.count(path)) return std::nullopt;
  auto text = NSR::readUTF8File(path);
  if (!text) return std::nullopt;
  std::string body = trimmed(*text);
  if (body.empty()) return std::nullopt;
  exclude.insert(path);
  ExternalInstructionFile file;
  file.path = path;
  file.text = body;
  file.isGlobal = isGlobal;
  file.lineCount = lineCountOf(*text);
  file.charCount = kc::utf8_codepoints(body);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    double ms = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
    file.mtimeMs = static_cast<std::int64_t>(std::llround(ms));
    file.byteSize = static_cast<std::int64_t>(st.st_size);
  } else {
    file.byteSize = static_cast<std::int64_t>(text->size());
  }
  return file;
}

bool countsAsRead(const kc::Json& m) {
  const std::string* role = stringMember(m, "role");
  const std::string* tool = stringMember(m, "toolName");
  const kc::Json* isError = lastMember(m, "isError");
  if (!role || *role != "toolResult" || !tool || *tool != "read") return false;
  if (!isError || !isError->is_bool() || isError->is_true()) return false;
  for (const char* key : {"interrupted", "cancelledBeforeStart"}) {
    if (const kc::Json* v = lastMember(m, key); v && v->is_true()) return false;
  }
  std::string text = trimmed(NSR::extractText(lastMember(m, "content")));
  if (text.empty() || text.rfind("[folded:", 0) == 0) return false;
  return text.find("[kestrum bounded ingestion:") == std::string::npos;
}

}  // namespace

std::string ExternalInstructionFile::revision() const { return std::to_string(mtimeMs) + ":" + std::to_string(byteSize); }

std::vector<ExternalInstructionFile> ExternalConfigSync::loadExternalInstructionFiles(const std::string& cwd,
                                                                                      std::set<std::string>& exclude) {
  std::vector<ExternalInstructionFile> files;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    for (const char* rel : {".claude/CLAUDE.md", ".codex/AGENTS.md", ".gemini/GEMINI.md"}) {
      if (auto f = loadOne((fs::path(home) / rel).string(), true, exclude)) files.push_back(std::move(*f));
    }
  }
  if (!cwd.empty()) {
    for (const char* rel : {"CLAUDE.md", "GEMINI.md"}) {
      if (auto f = loadOne((fs::path(cwd) / rel).string(), false, exclude)) files.push_back(std::move(*f));
    }
  }
  return files;
}

std::string NSR::standardizedPath(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> NSR::readUTF8File(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!kc::is_valid_utf8(text)) return std::nullopt;
  return text;
}

InstructionScopes NSR::instructionScopes(const std::string& cwd, const std::optional<std::string>& agentDir) {
  InstructionScopes scopes;
  const std::string rootFile = (NativeSessionStore::agentRootURL(agentDir) / "AGENTS.md").string();
  if (auto text = readUTF8File(rootFile); text && !text->empty()) {
    scopes.readPaths.insert(standardizedPath(rootFile));
    scopes.agentRootPath = rootFile;
    scopes.agentRootRaw = *text;
    scopes.globalText = trimmed(*text);
  }
  const std::string projectFile = (fs::path(cwd) / "AGENTS.md").string();
  if (scopes.readPaths.insert(standardizedPath(projectFile)).second) {
    if (auto text = readUTF8File(projectFile); text && !text->empty()) {
      scopes.projectPath = projectFile;
      scopes.projectRaw = *text;
      scopes.projectText = trimmed(*text);
    }
  }
  return scopes;
}

std::vector<ExternalInstructionFile> NSR::requiredExternalInstructionFiles(const std::string& cwd,
                                                                           const std::optional<std::string>& agentDir) {
  InstructionScopes scopes = instructionScopes(cwd, agentDir);
  std::vector<ExternalInstructionFile> required;
  for (auto& file : ExternalConfigSync::loadExternalInstructionFiles(cwd, scopes.readPaths)) {
    const std::optional<std::string>& scope = file.isGlobal ? scopes.globalText : scopes.projectText;
    if (scope && *scope != file.text) required.push_back(std::move(file));
  }
  return required;
}

std::vector<ExternalInstructionFile> NSR::pendingExternalInstructionFiles(const std::string& cwd,
                                                                          const std::optional<std::string>& agentDir,
                                                                          const SessionContext& context) {
  std::vector<ExternalInstructionFile> required = requiredExternalInstructionFiles(cwd, agentDir);
  if (required.empty()) return required;
  std::map<std::string, const ExternalInstructionFile*> byPath;
  for (const auto& f : required) byPath[f.path] = &f;
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
  for (const kc::Json& m : context.messages) {
    if (!countsAsRead(m)) continue;
    const kc::Json* meta = lastMember(m, "readMeta");
    if (!meta || !meta->is_object()) continue;
    const std::string* path = stringMember(*meta, "path");
    const std::string* revision = stringMember(*meta, "revision");
    if (!path || !revision) continue;
    auto it = byPath.find(*path);
    if (it == byPath.end() || *revision != it->second->revision()) continue;
    const std::int64_t lines = it->second->lineCount;
    const kc::Json* startValue = lastMember(*meta, "startLine");
    const kc::Json* endValue = lastMember(*meta, "endLine");
    const kc::Json* eof = lastMember(*meta, "eof");
    std::int64_t start = startValue && startValue->is_number() ? static_cast<std::int64_t>(startValue->number) : 1;
    start = std::max<std::int64_t>(1, start);
    std::int64_t end;
    if (eof && eof->is_true()) {
      end = lines;
    } else {
      std::int64_t e = endValue && endValue->is_number() ? static_cast<std::int64_t>(endValue->number) : start;
      end = std::min(lines, std::max(start, e));
    }
    ranges[*path].emplace_back(start, end);
  }
  std::vector<ExternalInstructionFile> pending;
  for (auto& file : required) {
    if (file.lineCount <= 0) continue;
    auto list = ranges[file.path];
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t covered = 0;
    bool full = false;
    for (const auto& [start, end] : list) {
      if (start > covered + 1) break;
      covered = std::max(covered, end);
      if (end >= file.lineCount) {
        full = true;
        break;
      }
    }
    if (!full && covered < file.lineCount) pending.push_back(std::move(file));
  }
  return pending;
}

}  // namespace velinto::native
