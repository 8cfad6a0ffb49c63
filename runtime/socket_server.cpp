#include "runtime/socket_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/utf8.hpp"
#include "runtime/cli.hpp"
#include "runtime/inbox.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/small_views.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"
#include "runtime/work_ledger.hpp"

namespace velinto_rt {

namespace {

void mtime_of(const std::filesystem::path& p, long* out) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return;
  out[0] = static_cast<long>(st.st_mtim.tv_sec);
  out[1] = st.st_mtim.tv_nsec;
}

}  // namespace

bool write_json_line(int fd, const json::value& v) {
  std::string line = compact(v) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Whether a listener answers on the socket at `addr` (a socket left by a process that
// ended refuses the connection).
bool socket_is_live(const sockaddr_un& addr) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  return live;
}

// Clears the way for bind: nothing there, or a stale socket that is removed. Anything
// else at the path (a file, a folder, a link, a socket in use) is left alone.
Status clear_socket_path(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : Status(io_error(errno));
  if (!S_ISSOCK(st.st_mode))
    return rt_error("path_exists", path + " exists and is not a socket; refusing to replace it");
  if (socket_is_live(addr)) return rt_error("path_exists", "a runtime socket is already listening at " + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return {};
}

json::value usage_reply() {
  return rt_build_json_object(rt_error("usage", "op must be ping or snapshot"));
}

}  // namespace

Result<json::object> take_snapshot(const ThreadRecord& record, const BackendBinding* match) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& id = record.thread_id;
  auto ledger = work_ledger_path(id);
  if (!ledger) return ledger.error();
  auto loaded = load_session_work_state(*ledger);
  if (!loaded) return loaded.error();
  const json::value state(std::move(*loaded));
  auto copy = [](const json::value* from, std::string_view key) {
    const json::value* v = member(from, key);
    return v ? *v : json::value(nullptr);
  };
  auto todo_view = [&](const json::value& todo) {
    return json::object{{"id", copy(&todo, "id")}, {"title", copy(&todo, "title")}};
  };
  json::array active;
  json::value next = nullptr;
  if (const json::value* todos = member(state, "todos"); todos && todos->is_array()) {
    for (const auto& todo : todos->get_array())
      if (auto lane = as_string(member(todo, "lane")); lane && *lane == "in_progress") active.push_back(todo_view(todo));
    for (const auto& todo : todos->get_array())
      if (auto lane = as_string(member(todo, "lane")); lane && *lane == "todo") {
        next = todo_view(todo);
        break;
      }
  }
  json::value goal = nullptr;
  if (const json::value* g = member(state, "goal"); g && g->is_object()) {
    json::object summary;
    for (const char* key : {"id", "objective", "status", "revision", "criteria", "holds"}) summary[key] = copy(g, key);
    goal = std::move(summary);
  }
  json::object identity;
  identity["thread_id"] = record.thread_id;
  identity["slug"] = record.slug;
  identity["title"] = record.name ? json::value(*record.name) : json::value(nullptr);
  identity["role"] = record.role ? json::value(*record.role) : json::value(nullptr);
  identity["harness"] = record.lease.harness;
  identity["lease_epoch"] = record.lease_epoch;
  identity["active"] = match ? json::value(match->lease_active) : json::value(nullptr);
  identity["backend_key"] = match ? json::value(match->backend_key) : json::value(nullptr);
  json::object work;
  work["work_revision"] = copy(&state, "work_revision");
  work["goal"] = std::move(goal);
  work["lanes"] = copy(&state, "lanes");
  work["active"] = std::move(active);
  work["next"] = std::move(next);
  auto summary = render_work_view(state);
  work["summary"] = summary ? json::value(*summary) : json::value(nullptr);
  json::object snap;
  snap["schema"] = "kestrum.sidebar.snapshot.v1";
  snap["identity"] = std::move(identity);
  snap["work"] = std::move(work);
  snap["inbox"] = json::object{{"unread", static_cast<std::int64_t>(count_queued_inbox_messages(id))},
                               {"online", session_runtime_alive(id)}};
  snap["gate"] = nullptr;
  snap["processes"] = nullptr;
  json::object diagnostics;
  diagnostics["ledger"] = base::utf8::lossy(work_ledger_path(id)->string());
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  diagnostics["elapsedMicros"] = static_cast<std::int64_t>(std::max<long long>(0, micros));
  snap["diagnostics"] = std::move(diagnostics);
  return snap;
}

Result<std::pair<std::string, json::object>> build_runtime_snapshot(const json::value& request) {
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  std::optional<BackendBinding> binding;
  bool matched = false;
  if (auto t = as_string(member(request, "thread"))) {
    auto rec = registry_resolve_thread(*reg, *t);
    if (!rec) return rec.error();
    if (!*rec) return rt_error("thread_not_found", "no thread " + *t);
    binding = make_binding(**rec, (*rec)->thread_id, (*rec)->lease.harness);
  } else if (auto h = as_string(member(request, "harness")), s = as_string(member(request, "session")); h && s) {
    binding = find_thread_for_backend_session(*reg, *h, *s);
    if (!binding) return rt_error("thread_not_found", *h + " session " + *s + " has no thread");
    matched = true;
  } else {
    return rt_error("usage", "thread or harness+session is required");
  }
  auto snap = take_snapshot(binding->record, matched ? &*binding : nullptr);
  if (!snap) return snap.error();
  return std::make_pair(binding->record.thread_id, std::move(*snap));
}

SnapshotStamp snapshot_change_stamp(const std::string& thread_id) {
  SnapshotStamp s;
  mtime_of(resolve_pi_session_registry_path(), s.times);
  if (auto p = work_ledger_path(thread_id)) mtime_of(*p, s.times + 2);
  mtime_of(session_inbox_path(thread_id) / "messages", s.times + 4);
  return s;
}

void serve_runtime_socket_connection(int fd) {
  std::string buffer;
  char chunk[8192];
  bool eof = false;
  for (;;) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) == std::string::npos && !eof) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return;
      }
      if (n == 0) eof = true;
      else buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line;
    if (nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
    } else {
      if (buffer.empty()) break;  // end of input with nothing read
      line = std::move(buffer);
      buffer.clear();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::utf8::is_valid(line)) break;  // not text: the client is not speaking this protocol
    auto parsed = parse_json_text(line);
    json::value request = parsed ? *parsed : json::value(json::object());
    std::string op = text_or(member(request, "op"));
    bool ok = true;
    if (op == "ping") {
      ok = write_json_line(fd, json::object{{"ok", true}, {"version", "0.1.0"}});
    } else if (op == "snapshot") {
      auto snap = build_runtime_snapshot(request);
      if (!snap) {
        ok = write_json_line(fd, rt_build_json_object(snap.error()));
      } else {
        ok = write_json_line(fd, snap->second);
        if (ok && is_true(member(request, "watch"))) {
          std::string id = snap->first;
          SnapshotStamp last = snapshot_change_stamp(id);
          for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            SnapshotStamp now = snapshot_change_stamp(id);
            if (now == last) continue;
            last = now;
            auto again = build_runtime_snapshot(request);
            if (!write_json_line(fd, again ? json::value(again->second) : json::value(rt_build_json_object(again.error()))))
              break;
          }
          ::close(fd);
          return;
        }
      }
    } else {
      ok = write_json_line(fd, usage_reply());
    }
    if (!ok) break;
    if (eof && buffer.empty()) break;
  }
  ::close(fd);
}

int socket_verb(const std::vector<std::string>& pos) {
  if (pos.size() < 2 || pos[0] != "serve")
    return print_command_result(rt_error("usage", "velinto-rt socket serve <path>"));
  const std::string& path = pos[1];
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return print_command_result(rt_error("usage", "socket path is too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (auto cleared = clear_socket_path(path, addr); !cleared) {
    ::close(fd);
    return print_command_result(cleared.error());
  }
  mode_t old = ::umask(077);  // the socket is for this user only
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) return print_command_result(io_error(errno));
  write_json_line_stdout(json::object{{"ok", true}, {"listening", path}});
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return print_command_result(io_error(errno));
    }
    std::thread(serve_runtime_socket_connection, conn).detach();
  }
}

std::optional<FileTime> file_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::filesystem::path runtime_socket_path() {
  const char* env = std::getenv("VELINTO_RT_SOCKET");
  if (env && *env) return env;
  return pi_agent_dir() / "velinto-rt.sock";
}

int run_runtime_daemon() {
  const std::string path = runtime_socket_path().string();
  auto fail = [](const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    return 1;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool fits = path.find('\0') == std::string::npos && path.size() < sizeof addr.sun_path;
  if (fits) std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto already = [&] {
    std::fputs(("velinto-rt daemon already listening on " + path + "\n").c_str(), stderr);
    return 0;
  };
  // A listener that answers is a running daemon, whatever started it.
  if (fits && socket_is_live(addr)) return already();
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty())
    if (auto s = ensure_private_dir(parent); !s) return fail(error_text(s.error()));
  // One daemon per socket: the lock file beside it is held for the daemon's life, so a
  // second daemon started at the same moment stops here instead of unlinking the first
  // one's socket after its probe. The kernel drops the lock when the process ends.
  const std::string lock_path = path + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return fail("lock " + lock_path + ": " + std::strerror(errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return already();
    return fail("lock " + lock_path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (fits && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(path.c_str());
  if (!fits) return fail("bind " + path + ": " + std::strerror(ENAMETOOLONG));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return fail("bind " + path + ": " + std::strerror(errno));
  while (::chmod(path.c_str(), 0600) != 0 && errno == EINTR) {
  }
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno != EINTR) std::fputs((std::string("accept: ") + std::strerror(errno) + "\n").c_str(), stderr);
      continue;
    }
    std::thread(serve_runtime_socket_connection, conn).detach();
  }
}

}  // namespace velinto_rt
