// Where a surface's Pi socket, token and status files live, and the short private paths
// used when a socket path is too long to dial (a sockaddr_un path holds 107 bytes).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/conversation/conversation_transport.hpp"
#include "app/settings/text.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "native-core/json/json.hpp"

extern char** environ;

namespace velinto::conversation {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDirectPathLimit = 96;   // a direct path must be shorter than this
constexpr std::size_t kLinkPathLimit = 103;    // a per-socket link may be this long
constexpr const char* kProbeName = "00000000-0000-0000-0000-000000000000.sock";

std::string sha256Hex(const std::string& text, std::size_t bytes) {
  base::digest::Sha256 h;
  h.update(text);
  auto digest = h.finish();
  return base::digest::to_hex(std::span<const uint8_t>(digest.data(), bytes));
}

std::string systemText(int error) { return std::strerror(error); }

// Closes a descriptor on every way out.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> readLinkAt(int dirFd, const std::string& name) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string standardized(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? standardized(path) : standardized(p.string());
}

}  // namespace

Environment ConversationTransport::processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::string ConversationTransport::canonicalSurface(const std::string& surface) {
  auto parsed = base::Uuid::parse(surface);
  if (!parsed) return {};
  std::string text = parsed->str();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ConversationTransport::agentDirectory(const std::optional<std::string>& agentDir,
                                                  const Environment& environment) {
  if (agentDir && !agentDir->empty()) return settings::expandTilde(*agentDir);
  if (auto it = environment.find("PI_CODING_AGENT_DIR"); it != environment.end() && !it->second.empty())
    return settings::expandTilde(it->second);
  return (fs::path(settings::homeDirectory()) / ".pi" / "agent").string();
}

std::string ConversationTransport::nwDirectory(const std::optional<std::string>& agentDir,
                                               const Environment& environment) {
  return (fs::path(agentDirectory(agentDir, environment)) / "nw").string();
}

std::string ConversationTransport::resolvedNWDirectory(const std::string& surface,
                                                       const std::optional<std::string>& agentDir,
                                                       const Environment& environment) {
  std::string folder = nwDirectory(agentDir, environment);
  const std::string name = canonicalSurface(surface) + ".sock";
  std::error_code ec;
  if (fs::exists(fs::path(folder) / name, ec)) return folder;
  if (auto group = appGroupNWDirectory(); group && fs::exists(fs::path(*group) / name, ec)) return *group;
  return folder;
}

std::string ConversationTransport::socketURL(const std::string& surface, const std::optional<std::string>& agentDir,
                                             const Environment& environment) {
  const std::string folder = resolvedNWDirectory(surface, agentDir, environment);
  const std::string name = canonicalSurface(surface) + ".sock";
  const std::string direct = (fs::path(folder) / name).string();
  if (direct.size() < kDirectPathLimit) return direct;
  try {
    std::string alias = shortAliasAgentDirectory(standardized(fs::path(folder).parent_path().string()));
    return alias + "/nw/" + name;
  } catch (const std::exception&) {
    return direct;
  }
}

std::optional<std::string> ConversationTransport::statusFailureReason(const std::string& surface,
                                                                      const std::optional<std::string>& agentDir,
                                                                      const Environment& environment) {
  const fs::path file =
      fs::path(resolvedNWDirectory(surface, agentDir, environment)) / (canonicalSurface(surface) + ".status.json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  kc::Json object;
  std::string error;
  if (!kc::parse_json(text.str(), object, error) || !object.is_object()) return std::nullopt;
  const kc::Json* pid = object.find("pid");
  if (!pid || !pid->is_number()) return std::nullopt;
  const double value = pid->number;
  if (value != static_cast<double>(static_cast<long long>(value)) || value < 1 || value > INT32_MAX)
    return std::nullopt;
  if (::kill(static_cast<pid_t>(value), 0) != 0) return std::nullopt;
  if (const kc::Json* reason = object.find("reason"); reason && reason->is_string() && !reason->text.empty())
    return reason->text;
  if (const kc::Json* code = object.find("code"); code && code->is_string() && !code->text.empty())
    return "Pi bridge status: " + code->text;
  return std::nullopt;
}

namespace {
std::string& testingSocketBase() {
  static std::string base;
  return base;
}
}  // namespace

std::string ConversationTransport::privateSocketBase() {
  if (!testingSocketBase().empty()) return testingSocketBase();
  return "/tmp/vo-" + std::to_string(::getuid());
}

void ConversationTransport::setPrivateSocketBaseForTesting(std::string base) { testingSocketBase() = std::move(base); }

std::string ConversationTransport::shortAliasAgentDirectory(const std::string& agentDir) {
  const std::string a = standardized(agentDir);
  if ((a + "/nw/" + kProbeName).size() <= kDirectPathLimit - 1) return a;

  const std::string base = privateSocketBase();
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    throw TransportFailure::transportFailed("Cannot create private socket directory: " + systemText(errno) + ".");
  FdGuard dir{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) throw TransportFailure::transportFailed("Cannot open private socket directory at " + base + ".");
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
    throw TransportFailure::transportFailed("Unsafe socket directory permissions at " + base + ".");

  const std::string resolved = resolvedPath(a);
  const std::string name = sha256Hex(resolved, 12);
  const std::string alias = base + "/" + name;
  if ((alias + "/nw/" + kProbeName).size() > kDirectPathLimit - 1)
    throw TransportFailure::transportFailed("The private Pi socket path is too long.");
  if (::symlinkat(resolved.c_str(), dir.fd, name.c_str()) == 0) return alias;
  const int createError = errno;
  if (createError == EEXIST) {
    if (auto target = readLinkAt(dir.fd, name); target && *target == resolved) return alias;
  }
  throw TransportFailure::transportFailed("Cannot establish the short Pi socket path: " + systemText(createError) + ".");
}

std::string ConversationTransport::connectSocketPath(const std::string& socketPath) {
  const std::string p = standardized(socketPath);
  if (p.size() <= kDirectPathLimit - 1) return p;
  try {
    const fs::path agent = fs::path(p).parent_path().parent_path();
    std::string alias = shortAliasAgentDirectory(standardized(agent.string()));
    std::string viaAlias = alias + "/nw/" + fs::path(p).filename().string();
    if (viaAlias.size() < kDirectPathLimit) return viaAlias;
  } catch (const std::exception&) {
    // The alias is only a shortcut; the per-socket link below still works.
  }

  std::string base = privateSocketBase();
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "Cannot create " + base);
  // Everything below happens relative to the opened folder, so a folder swapped for a
  // link after the check cannot redirect the link we create.
  FdGuard dir{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    throw TransportFailure::transportFailed("The private Pi socket directory is not secure.");

  const std::string digest = sha256Hex(p, 6);
  std::string name = "vo-" + digest + ".sock";
  if ((base + "/" + name).size() > kLinkPathLimit) {
    name = "s" + digest.substr(0, 8);
    if ((base + "/" + name).size() > kLinkPathLimit)
      throw TransportFailure::transportFailed("The private Pi socket path is too long.");
  }
  const std::string link = base + "/" + name;
  struct stat existing {};
  if (::fstatat(dir.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode) && existing.st_uid == ::getuid()) {
      if (auto target = readLinkAt(dir.fd, name); target && *target == p) return link;
    }
    ::unlinkat(dir.fd, name.c_str(), S_ISDIR(existing.st_mode) ? AT_REMOVEDIR : 0);
  }
  if (::symlinkat(p.c_str(), dir.fd, name.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot create " + link);
  return link;
}

}  // namespace velinto::conversation
