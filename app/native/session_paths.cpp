#include "session_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/settings/keychain.hpp"
#include "base/digest.hpp"

namespace velinto::native {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string chosenAgentDir(const std::optional<std::string>& agentDir) {
  if (agentDir && !agentDir->empty()) return expandTilde(*agentDir);
  const char* env = std::getenv("PI_CODING_AGENT_DIR");
  if (env && *env) return expandTilde(env);
  return homeDir() + "/.pi/agent";
}

// Symbolic links resolved as far as the path exists; the rest is kept as written.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return path;
  std::string s = r.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool isFileNotDirectory(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

std::string trimmed(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && ws(text[b])) ++b;
  while (e > b && ws(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string expandTilde(const std::string& path) {
  if (path == "~") return homeDir();
  if (path.rfind("~/", 0) == 0) return homeDir() + path.substr(1);
  return path;
}

std::string standardizedPath(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::current_path(ec) / p;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace NativeSessionStore {
fs::path agentRootURL(const std::optional<std::string>& agentDir) { return fs::path(chosenAgentDir(agentDir)); }
}  // namespace NativeSessionStore

namespace ProjectKey {

std::string canonicalDir(const std::string& path) { return resolvedPath(standardizedPath(expandTilde(path))); }

std::string cwdSlug(const std::string& path) {
  std::string t = trimmed(path);
  std::string canonical = t.empty() ? std::string() : canonicalDir(t);
  std::string readable = canonical.substr(std::min(canonical.find_first_not_of('/'), canonical.size()));
  if (readable.size() > 100) readable.resize(100);
  for (char& c : readable) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    if (!keep) c = '-';
  }
  if (readable.empty()) readable = "root";
  auto digest = base::digest::sha256_bytes(canonical);
  std::string hash = base::digest::to_hex(std::span<const std::uint8_t>(digest.data(), 6));
  return "--" + readable + "-" + hash + "--";
}

}  // namespace ProjectKey

std::string legacySlug(const std::string& path) {
  std::size_t b = 0, e = path.size();
  while (b < e && path[b] == '/') ++b;
  while (e > b && path[e - 1] == '/') --e;
  std::string inner = path.substr(b, e - b);
  for (char& c : inner) {
    if (c == '/' || c == ':') c = '-';
  }
  return "--" + inner + "--";
}

// ---------------------------------------------------------------- registry

void SessionPathRegistry::insert(const fs::path& file, const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  paths_.erase(key);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  while (order_.size() > kCapacity - 1) {
    paths_.erase(order_.front());
    order_.erase(order_.begin());
  }
  paths_[key] = file;
  order_.push_back(key);
}

void SessionPathRegistry::remove(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  paths_.erase(key);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
}

std::optional<fs::path> SessionPathRegistry::get(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = paths_.find(key);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

void SessionPathRegistry::removeIfSame(const std::string& key, const fs::path& file) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = paths_.find(key);
  if (it == paths_.end() || it->second != file) return;
  paths_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
}

std::size_t SessionPathRegistry::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return paths_.size();
}

void SessionPathRegistry::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  paths_.clear();
  order_.clear();
}

SessionPathRegistry& sessionPathRegistry() {
  static SessionPathRegistry registry;
  return registry;
}

std::string registryKey(const std::string& sessionId, const std::optional<std::string>& agentDir) {
  return settings::VelintoKeychain::canonicalAgentDir(agentDir).string() + "|" + lower(sessionId);
}

void registerSessionPath(const std::string& sessionId, const fs::path& file,
                         const std::optional<std::string>& agentDir) {
  sessionPathRegistry().insert(file, registryKey(sessionId, agentDir));
}

std::optional<fs::path> cachedSessionFile(const std::string& sessionId, const std::optional<std::string>& agentDir) {
  const std::string key = registryKey(sessionId, agentDir);
  auto file = sessionPathRegistry().get(key);
  if (!file) return std::nullopt;
  if (isFileNotDirectory(*file)) return file;
  sessionPathRegistry().removeIfSame(key, *file);
  return std::nullopt;
}

std::optional<fs::path> findSessionFile(const fs::path& dir, const std::string& suffix) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = lower(entry.path().filename().string());
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return entry.path();
    }
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> findQuietly(const fs::path& dir, const std::string& suffix) {
  try {
    return findSessionFile(dir, suffix);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> registerFound(const std::string& id, const std::optional<fs::path>& file,
                                      const std::optional<std::string>& agentDir) {
  if (file) registerSessionPath(id, *file, agentDir);
  return file;
}

}  // namespace

std::optional<fs::path> locateSessionFile(const std::string& sessionId, const std::optional<std::string>& agentDir) {
  try {
    const std::string id = trimmed(sessionId);
    if (id.empty()) return std::nullopt;
    if (auto cached = cachedSessionFile(id, agentDir)) return cached;
    const std::string suffix = "_" + lower(id) + ".jsonl";
    const fs::path root = NativeSessionStore::agentRootURL(agentDir);
    std::error_code ec;
    for (fs::directory_iterator it(root / "sessions", ec), end; !ec && it != end; it.increment(ec)) {
      if (auto hit = findQuietly(it->path(), suffix)) return registerFound(id, hit, agentDir);
    }
    return registerFound(id, findQuietly(root / "subagent-sessions", suffix), agentDir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> locateSessionFile(const std::string& sessionId, const std::optional<std::string>& cwd,
                                          const std::optional<fs::path>& knownFile,
                                          const std::optional<std::string>& agentDir) {
  try {
    const std::string id = trimmed(sessionId);
    if (knownFile && isFileNotDirectory(*knownFile)) {
      if (!id.empty()) registerSessionPath(id, *knownFile, agentDir);
      return knownFile;
    }
    if (id.empty()) return std::nullopt;
    if (auto cached = cachedSessionFile(id, agentDir)) return cached;
    const std::string dir = cwd ? trimmed(*cwd) : std::string();
    if (dir.empty()) return locateSessionFile(id, agentDir);

    std::vector<std::string> candidates;
    auto add = [&](const std::string& slug) {
      if (slug.size() > 255) return;
      if (std::find(candidates.begin(), candidates.end(), slug) != candidates.end()) return;
      candidates.push_back(slug);
    };
    const std::string expanded = expandTilde(dir);
    const std::string standard = standardizedPath(expanded);
    add(ProjectKey::cwdSlug(dir));
    add(legacySlug(expanded));
    add(legacySlug(standard));
    add(legacySlug(resolvedPath(standard)));

    const std::string suffix = "_" + lower(id) + ".jsonl";
    const fs::path root = NativeSessionStore::agentRootURL(agentDir);
    for (const auto& slug : candidates) {
      if (auto hit = findQuietly(root / "sessions" / slug, suffix)) return registerFound(id, hit, agentDir);
    }
    return registerFound(id, findQuietly(root / "subagent-sessions", suffix), agentDir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velinto::native
