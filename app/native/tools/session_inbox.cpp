#include "session_inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/command/command_failure.hpp"
#include "base/digest.hpp"
#include "runtime/lock.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

namespace {

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validSessionId(const std::string& id) {
  if (id.empty() || !alnum(id.front()) || !alnum(id.back())) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return alnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool nullableText(const kc::Json* v) { return v && (v->is_null() || v->is_string()); }
bool isString(const kc::Json* v) { return v && v->is_string(); }

// The parsed registry, or none when the file does not exist.
std::optional<kc::Json> readRegistry(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    throw CommandFailure("Could not read " + path.string() + ": " + std::strerror(errno) + ".");
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(bytes.str(), doc, error)) throw CommandFailure("Could not parse " + path.string() + ": " + error + ".");
  return doc;
}

void checkRoot(const kc::Json& doc, const fs::path& path) {
  const kc::Json* version = doc.find("version");
  const kc::Json* sessions = doc.find("sessions");
  const bool ok = doc.is_object() && version && version->is_number() && version->number == 1 &&
                  nullableText(doc.find("updated_at")) && sessions && sessions->is_object() &&
                  std::all_of(sessions->members.begin(), sessions->members.end(),
                              [](const kc::Json::Member& m) { return m.second.is_object(); });
  if (!ok) throw CommandFailure("Invalid session registry at " + path.string() + ".");
}

void checkEntry(const std::string& id, const kc::Json& e, const fs::path& path) {
  const kc::Json* source = e.find("slug_source");
  const bool entryOk = validSessionId(id) && isString(e.find("slug")) && NSR::validSlug(e.find("slug")->text) &&
                       isString(source) &&
                       (source->text == "derived" || source->text == "generated" || source->text == "renamed") &&
                       isString(e.find("cwd")) && isString(e.find("created_at")) && isString(e.find("updated_at")) &&
                       nullableText(e.find("name")) && (!e.find("role") || nullableText(e.find("role"))) &&
                       (!e.find("slug_note") || nullableText(e.find("slug_note"))) && e.find("zuzi");
  if (!entryOk) throw CommandFailure("Invalid session registry entry " + id + " at " + path.string() + ".");
  const kc::Json& z = *e.find("zuzi");
  if (z.is_null()) return;
  const kc::Json* owned = z.find("title_owned");
  const bool linkOk = z.is_object() && isString(z.find("surface_id")) && isString(z.find("bound_at")) &&
                      nullableText(z.find("workspace_id")) && nullableText(z.find("surface_title")) &&
                      nullableText(z.find("workspace_title")) && owned && owned->is_bool();
  if (!linkOk) throw CommandFailure("Invalid session registry link " + id + " at " + path.string() + ".");
}

void ensurePrivateDirectory(const fs::path& dir) {
  fs::create_directories(dir);  // throws the file system's error
  ::chmod(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::getuid()) {
    throw CommandFailure("Session inbox at " + dir.string() + " must be an owned 0700 directory.");
  }
}

}  // namespace

fs::path NSR::sessionRegistryPath(const std::optional<std::string>& agentDir) {
  return NativeSessionStore::agentRootURL(agentDir) / "state/pi-sessions.json";
}

bool NSR::validSlug(const std::string& slug) {
  std::size_t pieces = 0, start = 0;
  for (;;) {
    const std::size_t dash = slug.find('-', start);
    const std::string piece = slug.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (piece.empty() ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
      return false;
    }
    ++pieces;
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return pieces >= 2 && pieces <= 4;
}

std::vector<std::pair<std::string, kc::Json>> NSR::loadValidatedSessionRegistry(const std::optional<std::string>& agentDir) {
  const fs::path path = sessionRegistryPath(agentDir);
  auto doc = readRegistry(path);
  if (!doc) return {};
  checkRoot(*doc, path);
  std::vector<std::pair<std::string, kc::Json>> out;
  for (auto& m : doc->find("sessions")->members) out.emplace_back(m.first, m.second);
  return out;
}

std::string NSR::resolveSessionSlug(const std::string& slug, const std::optional<std::string>& agentDir) {
  const fs::path path = sessionRegistryPath(agentDir);
  auto doc = readRegistry(path);
  if (!doc) throw CommandFailure("No session owns slug " + slug + ".");
  checkRoot(*doc, path);
  std::vector<std::string> owners;
  for (const auto& [id, entry] : doc->find("sessions")->members) {
    checkEntry(id, entry, path);
    if (entry.find("slug")->text == slug) owners.push_back(id);
  }
  if (owners.empty()) throw CommandFailure("No session owns slug " + slug + ".");
  if (owners.size() > 1) {
    std::sort(owners.begin(), owners.end());
    std::string ids;
    for (const auto& id : owners) ids += (ids.empty() ? "" : ", ") + id;
    throw CommandFailure("Multiple sessions own slug " + slug + ": " + ids +
                         ". Rename an explicitly selected session to a unique slug.");
  }
  return owners.front();
}

fs::path NSR::sessionInboxPath(const std::string& sessionId, const std::optional<std::string>& agentDir) {
  return NativeSessionStore::agentRootURL(agentDir) / "state/session-inbox" / base::digest::sha256(sessionId).substr(7);
}

fs::path NSR::sessionInboxDirectory(const std::string& sessionId, const std::optional<std::string>& agentDir) {
  const fs::path inbox = sessionInboxPath(sessionId, agentDir);
  for (const fs::path& dir : {inbox, inbox / "messages", inbox / "awaited"}) ensurePrivateDirectory(dir);
  return inbox;
}

void NSR::withInboxLock(const fs::path& inboxDir, const std::function<void()>& body) {
  const fs::path resource = inboxDir / "mutation";
  const std::string lockPath = (inboxDir / "mutation.lock").string();
  auto held = velinto_rt::acquire_lock_file(resource);
  if (!held) {
    const auto& e = held.error();
    if (e.code == "lock_abandoned") {
      auto owner = velinto_rt::read_lock_file_owner(lockPath);
      throw CommandFailure("Abandoned session inbox lock at " + lockPath + " (dead PID " +
                           (owner ? std::to_string(owner->pid) : std::string("unknown")) + "); inspect before removing.");
    }
    // A lock file that cannot be read or names no owner counts as held by a live one.
    if (e.code == "lock_busy" || e.code == "lock_unreadable" || e.code == "lock_invalid" || e.code == "lock_recursive") {
      throw CommandFailure("Session inbox lock is busy at " + lockPath + ".");
    }
    throw CommandFailure("Could not acquire session inbox lock: " + e.message + ".");
  }
  auto release = [&] {
    auto released = velinto_rt::release_lock_file(*held);
    velinto_rt::remember_held_lock(resource);
    if (!released) velinto_rt::report_release_failure(resource, released.error());
  };
  try {
    body();
  } catch (...) {
    release();
    throw;
  }
  release();
}

}  // namespace velinto::native
