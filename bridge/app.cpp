#include "bridge/app.hpp"

#include "bridge/app_state.hpp"
#include "bridge/records.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace bridge {

namespace fs = std::filesystem;
using base::http::Request;
using base::http::Response;
using base::http::ResponseStream;

bool bearer_allows(const AppState& app, const base::http::Request& request);  // chat.cpp

namespace {

constexpr size_t kBodyLimit = 2097152;

// The first of `names` that is set to valid UTF-8 with something besides white space,
// trimmed.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!n) continue;
    const char* v = std::getenv(n);
    if (!v || !valid_utf8(v)) continue;
    auto t = trim(v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Unsigned decimal with one optional "+", trimmed; anything else gives `fallback`.
uint64_t parse_u64(const std::optional<std::string>& text, uint64_t fallback) {
  if (!text || !valid_utf8(*text)) return fallback;
  auto t = trim(*text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return fallback;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::string> raw_env(const char* name) {
  if (!name) return std::nullopt;
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

const char* const kBackends[] = {"claude", "codex", "cursor", "agy"};

std::string default_program(const std::string& backend) {
  if (backend == "claude") return "/usr/local/bin/claude";
  if (backend == "codex") return "/opt/homebrew/bin/codex";
  if (backend == "cursor") return "/usr/local/bin/cursor-agent";
  return "/usr/local/bin/agy";
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path to an executable file, or a bare name found on PATH.
bool program_exists(const std::string& program) {
  if (program.find('/') != std::string::npos) return is_executable_file(program);
  std::string path = raw_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (is_executable_file((dir.empty() ? std::string(".") : dir) + "/" + program)) return true;
  return false;
}

std::optional<pid_t> parse_parent_pid(const std::optional<std::string>& value) {
  if (!value || !valid_utf8(*value)) return std::nullopt;
  std::string t(trim(*value));
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos || t.size() > 11) return std::nullopt;
  long long n = std::stoll(t);
  if (n > INT32_MAX || n < INT32_MIN || n <= 1) return std::nullopt;
  return static_cast<pid_t>(n);
}

// How a setting's value is taken from the environment.
enum class Reading {
  text,    // trimmed; unset, blank or not UTF-8 falls to the older name, then the default
  number,  // digits with an optional "+"; anything else is the default
  exact,   // as set, untrimmed; from the older name only when the newer one is unset
};

// One environment setting. The same table configures the bridge and prints its --help.
struct Setting {
  const char* name;
  const char* older_name;  // still read when `name` is unset, or nullptr
  Reading reading;
  const char* shown_default;
  const char* meaning;
  // Applies the value (nullopt: unset) to `c`; a sentence refuses the start.
  std::optional<std::string> (*apply)(BridgeConfig& c, const std::optional<std::string>& value);
};

const Setting kSettings[] = {
    {"BRIDGE_WORKER_THREADS", nullptr, Reading::number, "4", "worker threads, 1 to 16",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.worker_threads = std::clamp<uint64_t>(parse_u64(v, 4), 1, 16);
       return std::nullopt;
     }},
    {"BRIDGE_BIND", "BRIDGE_LISTEN", Reading::text, "127.0.0.1:18090",
     "host:port to listen on ([v6]:port for IPv6); port 0 picks a free port",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.bind = v.value_or("127.0.0.1:18090");
       return std::nullopt;
     }},
    {"CLI_BRIDGE_BACKEND", nullptr, Reading::text, "agy", "the agent: claude, codex, cursor or agy",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.backend = ascii_lower(v.value_or("agy"));
       for (const char* known : kBackends)
         if (c.backend == known) return std::nullopt;
       return "CLI_BRIDGE_BACKEND=" + *v + " is not a backend this bridge knows; use claude, codex, cursor or agy";
     }},
    {"BRIDGE_STATE_DIR", "AGY_STATE_DIR", Reading::text, "/tmp/velinto-cli-bridge/state",
     "private folder for sessions.sqlite and the prompt archives",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.state_dir = v.value_or("/tmp/velinto-cli-bridge/state");
       c.archive_dir = c.state_dir / "archives";
       return std::nullopt;
     }},
    {"BRIDGE_WORKDIR", "AGY_WORKDIR", Reading::text, "/tmp/velinto-cli-bridge/workspace",
     "private folder the agents run in",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.work_dir = v.value_or("/tmp/velinto-cli-bridge/workspace");
       return std::nullopt;
     }},
    {"CLI_BIN", "AGY_BIN", Reading::exact, "by backend: /usr/local/bin/claude, /opt/homebrew/bin/codex, "
     "/usr/local/bin/cursor-agent, /usr/local/bin/agy", "the agent program: a path, or a name found on PATH",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       if (v && (!valid_utf8(*v) || trim(*v).empty()))
         return std::string("CLI_BIN is set but empty; set it to the agent program (a path, or a name on PATH)");
       c.cli_bin = v ? std::string(trim(*v)) : default_program(c.backend);
       if (program_exists(c.cli_bin)) return std::nullopt;
       if (v) return "CLI_BIN=" + c.cli_bin + " names no executable file (as a path or on PATH)";
       return "no " + c.backend + " agent program: CLI_BIN is unset and " + c.cli_bin +
              " does not exist; set CLI_BIN to the agent program";
     }},
    {"BRIDGE_ACCOUNT_NAME", "AGY_ACCOUNT_NAME", Reading::text, "velinto-local",
     "account name that keys the saved sessions",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.account = v.value_or("velinto-local");
       return std::nullopt;
     }},
    {"BRIDGE_AUTH_TOKEN", nullptr, Reading::text, "none",
     "bearer token required on the API; needed to listen beyond loopback",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.auth_token = v.value_or("");
       return std::nullopt;
     }},
    {"AGY_CONTAINER_MACHINE_ID", nullptr, Reading::exact, "none", "machine id reported by /healthz (first 8 characters)",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       if (v && valid_utf8(*v)) c.machine_id = *v;
       return std::nullopt;
     }},
    {"CLI_DEFAULT_MODEL", "AGY_DEFAULT_MODEL", Reading::text, "none", "model used when a request names none",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.default_model = v.value_or("");
       return std::nullopt;
     }},
    {"SESSION_TTL_SECONDS", nullptr, Reading::number, "172800",
     "seconds a saved session stays resumable (at least 60)",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.session_ttl = parse_u64(v, 172800);
       return std::nullopt;
     }},
    {"MAX_INFLIGHT", nullptr, Reading::number, "6", "agent turns running at once (at least 1)",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.max_inflight = std::max<uint64_t>(1, parse_u64(v, 6));
       return std::nullopt;
     }},
    {"MAX_QUEUE", nullptr, Reading::number, "32", "turns waiting for a running slot before 429 (at least 1)",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.max_queue = std::max<uint64_t>(1, parse_u64(v, 32));
       return std::nullopt;
     }},
    {"PRINT_TIMEOUT_SECONDS", nullptr, Reading::number, "1800", "longest agent turn in seconds (at least 30)",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.print_timeout = std::max<uint64_t>(30, parse_u64(v, 1800));
       return std::nullopt;
     }},
    {"TOOL_WAIT_TIMEOUT_SECONDS", nullptr, Reading::number, "900",
     "seconds a turn waits for client tool results (at least 60)",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.tool_wait_timeout = std::max<uint64_t>(60, parse_u64(v, 900));
       return std::nullopt;
     }},
    {"BRIDGE_PARENT_PID", nullptr, Reading::exact, "none", "process id to watch; the bridge stops when it exits",
     [](BridgeConfig& c, const std::optional<std::string>& v) -> std::optional<std::string> {
       c.parent_pid = parse_parent_pid(v);
       return std::nullopt;
     }},
};

std::optional<std::string> setting_value(const Setting& s) {
  switch (s.reading) {
    case Reading::text:
      return first_env({s.name, s.older_name});
    case Reading::number:
      return raw_env(s.name);
    case Reading::exact:
      if (auto v = raw_env(s.name)) return v;
      return raw_env(s.older_name);
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || is_loopback_address(host); }

bool is_unspecified(std::string_view host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

// host:port, [v6]:port
bool split_bind(const std::string& bind, std::string* host, uint16_t* port) {
  std::string h, p;
  if (starts_with(bind, "[")) {
    auto close = bind.find(']');
    if (close == std::string::npos || close + 1 >= bind.size() || bind[close + 1] != ':') return false;
    h = bind.substr(1, close - 1);
    p = bind.substr(close + 2);
  } else {
    auto colon = bind.rfind(':');
    if (colon == std::string::npos) return false;
    h = bind.substr(0, colon);
    p = bind.substr(colon + 1);
  }
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long n = std::stoul(p);
  if (n > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(n);
  return true;
}

// The Host header names the bridge itself: a loopback name, or the address it is bound to.
// Anything else is a browser page that resolved its own name to us (DNS rebinding).
bool host_header_ok(const AppState& app, const std::string& bound_host, const Request& req) {
  auto value = req.headers.get("host");
  if (!value) return true;
  std::string host(trim(*value));
  if (starts_with(host, "[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  host = ascii_lower(host);
  if (is_loopback_host(host)) return true;
  if (!app.loopback_bind && host == ascii_lower(bound_host)) return true;
  // A non-loopback listener on every interface answers any name it is reached by; it
  // requires the bearer token anyway.
  return !app.loopback_bind && is_unspecified(bound_host);
}

// The `refresh` query member: true for "true", "yes" or "1"; nullopt when it is given twice.
std::optional<bool> refresh_query(const Request& req) {
  std::optional<std::string> value;
  size_t start = 0;
  const std::string& q = req.query;
  while (start <= q.size() && !q.empty()) {
    auto amp = q.find('&', start);
    std::string pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == "refresh") {
      if (value) return std::nullopt;
      value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  auto t = trim(value.value_or(""));
  return t == "true" || t == "yes" || t == "1";
}

Response bad_query() { return Response::text(400, "Failed to deserialize query string: duplicate field `refresh`"); }

void create_private_dir(const fs::path& dir, const char* what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) throw base::Error{"dirs", std::string(what) + ": " + ec.message()};
}

json::object health_report(AppState& app, bool refresh);

// The health report; its agent probes are shared by the requests that arrive while they run.
Response health(AppState& app, const Request& req) {
  auto query = refresh_query(req);
  if (!query) return bad_query();
  bool refresh = *query;
  auto& run = refresh ? app.health_refresh_run : app.health_run;
  return json_response(200, run.run([&] { return health_report(app, refresh); }));
}

json::object health_report(AppState& app, bool refresh) {
  auto models = app.catalog->cached_model_list(refresh);
  bool signed_in = app.catalog->probe_authenticated(refresh);
  std::string version = app.catalog->cli_version();
  auto active = app.tm->store().count_active();
  std::optional<std::string> tools_error;
  if (app.cfg.backend == "agy") {
    auto r = run_cli_probe(app.cfg.backend, app.cfg.cli_bin, {"mcp", "list"}, 15);
    std::string expected = app.mcp_base_url;
    if (!r) {
      tools_error = "agy mcp list did not run";
    } else if (r->exit_code != 0) {
      tools_error = "agy mcp list exited " + std::to_string(r->exit_code) + ": " + std::string(trim(r->err));
    } else {
      tools_error = "agy has no MCP server `caller`; run: agy mcp add --type http caller " + expected;
      std::istringstream lines(strip_ansi(r->out));
      for (std::string line; std::getline(lines, line);) {
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string x; ws >> x;) w.push_back(x);
        if (w.empty() || w[0] != "caller") continue;
        if (w.size() <= 3)
          tools_error = "unreadable agy mcp list row: " + line;
        else if (w[2] == "enabled" && w[3] == expected)
          tools_error.reset();
        else
          tools_error = "agy MCP server `caller` is " + w[2] + " at " + w[3] + "; expected enabled at " + expected;
        break;
      }
    }
  }
  auto counts = app.tm->counts();
  std::string prefix;
  if (app.cfg.machine_id) {
    const std::string& m = *app.cfg.machine_id;
    size_t i = 0, chars = 0;
    while (i < m.size() && chars < 8) {
      ++i;
      while (i < m.size() && (static_cast<unsigned char>(m[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    prefix = m.substr(0, i);
  }
  json::object report{{"ok", true},
                      {"service", app.cfg.service},
                      {"backend", app.cfg.backend},
                      {"bridge_version", kBridgeVersion},
                      {"account", app.cfg.account},
                      {"cli_version", version},
                      {"cli_bin", app.cfg.cli_bin},
                      {"authenticated", signed_in && !models.empty()},
                      {"models_count", models.size()},
                      {"machine_id_prefix", prefix},
                      {"active_sessions", active ? json::value(*active) : json::value(nullptr)},
                      {"store_error", active ? json::value(nullptr) : json::value(active.error().message)},
                      {"tools_ready", !tools_error},
                      {"tools_error", tools_error ? json::value(*tools_error) : json::value(nullptr)},
                      {"inflight", counts.inflight},
                      {"queued", counts.queued},
                      {"max_inflight", app.tm->config().max_inflight},
                      {"max_queue", app.tm->config().max_queue},
                      {"active_turns", counts.active_turns},
                      {"suspended_tool_calls", counts.suspended_tool_calls}};
  if (app.cfg.backend == "agy") report["agy_version"] = version;
  return report;
}

Response clean_conversations(AppState& app) {
  auto pruned = app.tm->store().prune_expired(app.cfg.archive_dir, app.cfg.work_dir);
  std::string output;
  if (app.cfg.backend == "agy")
    if (auto r = run_cli_probe(app.cfg.backend, app.cfg.cli_bin, {"conversations", "clean"}, 30))
      output = std::string(trim(r->out).empty() ? trim(r->err) : trim(r->out));
  if (!pruned) return error_response(500, pruned.error().message, "server_error");
  return json_response(200, json::object{{"ok", true}, {"pruned_sessions", *pruned}, {"output", output}});
}

Response wrong_content_type() { return Response::text(415, "Expected request with `Content-Type: application/json`"); }
Response body_too_long() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

bool declares_json(const Request& req) {
  auto ct = ascii_lower(trim(req.headers.get("content-type").value_or("")));
  auto mime = std::string(trim(ct.substr(0, ct.find(';'))));
  return mime == "application/json" ||
         (starts_with(mime, "application/") && mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0);
}

// The HTTP server's answer to a body over the limit, which it gives without reading the
// body: the content type is looked at first, as for bodies that fit.
Response oversized_body(const Request& head) { return declares_json(head) ? body_too_long() : wrong_content_type(); }

// The JSON body of the POST routes: content type, size and syntax, before any guard.
std::optional<Response> read_json_body(const Request& req, json::value* out) {
  if (!declares_json(req)) return wrong_content_type();
  if (req.body.size() > kBodyLimit) return body_too_long();
  std::string err;
  auto v = parse_json(req.body, &err);
  if (!v) return Response::text(400, "Failed to parse the request body as JSON: " + err);
  *out = std::move(*v);
  return std::nullopt;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  std::string text(address);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

Response json_response(int status, const json::value& body) { return Response::json(status, json_text(body)); }

Response error_response(int status, std::string_view message, std::string_view type, const json::object& extra) {
  if (status < 100 || status > 999) status = 500;
  return json_response(status, error_body(message, type, extra));
}

uint64_t env_u64(const char* name, uint64_t fallback) { return parse_u64(raw_env(name), fallback); }

base::Result<BridgeConfig> read_bridge_config() {
  BridgeConfig c;
  for (const auto& setting : kSettings)
    if (auto refusal = setting.apply(c, setting_value(setting))) return base::Error{"config", *refusal};
  c.service = "kestrum-" + c.backend + "-bridge";
  return c;
}

std::string bridge_usage() {
  std::string text =
      "usage: kestrum-cli-bridge [--version | --help]\n"
      "\n"
      "Serves a command-line coding agent as an OpenAI-compatible chat-completions API.\n"
      "Settings come from the environment only (an older name in parentheses is still read):\n";
  for (const auto& s : kSettings) {
    std::string name = s.name;
    if (s.older_name) name += std::string(" (") + s.older_name + ")";
    text += "\n  " + name + "\n      " + s.meaning + "; default: " + s.shown_default + "\n";
  }
  text +=
      "\nA chat request with the header X-Session-ID (or X-Tolvane-Session-ID, or else a \"user\"\n"
      "member in its body) resumes the agent's own conversation of that session on the next\n"
      "request instead of replaying the history; see bridge/README.md.\n";
  return text;
}

Bridge::~Bridge() { shutdown(); }

base::Result<std::unique_ptr<Bridge>> Bridge::start(const BridgeConfig& config) {
  std::string host;
  uint16_t port = 0;
  if (!split_bind(config.bind, &host, &port))
    return base::Error{"bind", "failed to bind " + config.bind + ": could not resolve to any address"};
  // Resolve a host name to its first address.
  std::string address = host;
  if (!host.empty() && !is_loopback_host(host) && !is_unspecified(host)) {
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) != 1 && ::inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
      addrinfo hints{}, *res = nullptr;
      hints.ai_socktype = SOCK_STREAM;
      if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return base::Error{"bind", "failed to bind " + config.bind + ": could not resolve to any address"};
      char buf[INET6_ADDRSTRLEN] = {};
      if (res->ai_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
      else
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
      ::freeaddrinfo(res);
      address = buf;
    }
  } else if (host == "localhost") {
    address = "127.0.0.1";
  }
  bool loopback = is_loopback_host(address);
  // An agent that runs with its permission checks off must not be reachable from the
  // network without a secret.
  if (!loopback && config.auth_token.empty())
    return base::Error{"unsafe_bind", "refusing to bind " + config.bind +
                                          ": a non-loopback address needs BRIDGE_AUTH_TOKEN to be set"};

  std::unique_ptr<Bridge> bridge(new Bridge());
  base::http::ServerOptions opt;
  opt.host = address;
  opt.port = port;
  opt.body_limit = kBodyLimit;
  opt.body_too_large = oversized_body;
  opt.idle_timeout = std::chrono::milliseconds(120000);
  opt.stop_grace = std::chrono::milliseconds(8000);
  bridge->server_ = std::make_unique<base::http::Server>(opt);
  auto state = std::make_shared<AppState>();
  state->cfg = config;
  state->loopback_bind = loopback;
  bridge->state_ = state;
  bridge->host_ = address;

  // Routes are registered before binding; the handlers read `state`, filled in below.
  auto& s = *bridge->server_;
  auto guard = [state, address](const Request& req) -> std::optional<Response> {
    if (!state->ready.load()) return error_response(503, "bridge starting", "server_error");
    if (!host_header_ok(*state, address, req)) return error_response(403, "host not allowed", "permission_error");
    return std::nullopt;
  };
  auto bearer = [state](const Request& req) -> std::optional<Response> {
    if (!bearer_allows(*state, req)) return error_response(401, "unauthorized", "authentication_error");
    return std::nullopt;
  };
  auto with_guard = [guard](std::function<Response(const Request&)> h) {
    return [guard, h](const Request& req) -> Response {
      if (auto r = guard(req)) return *r;
      try {
        return h(req);
      } catch (const std::exception& e) {
        return error_response(500, e.what(), "server_error");
      }
    };
  };
  auto method_not_allowed = [](std::string allow) {
    return [allow](const Request&) {
      Response r;
      r.status = 405;
      if (!allow.empty()) r.headers.set("Allow", allow);
      return r;
    };
  };
  for (const char* m : {"GET", "HEAD"})
    s.route(m, "/healthz", with_guard([state](const Request& req) { return health(*state, req); }));
  for (const char* m : {"GET", "HEAD"})
    s.route(m, "/v1/models", with_guard([state, bearer](const Request& req) {
              auto query = refresh_query(req);
              if (!query) return bad_query();
              if (auto r = bearer(req)) return *r;
              return json_response(200, json::object{{"object", "list"},
                                                     {"data", state->catalog->build_model_records(*query)}});
            }));
  s.route("POST", "/v1/models/refresh", with_guard([state, bearer](const Request& req) {
            if (auto r = bearer(req)) return *r;
            bool ok = state->catalog->probe_authenticated(true);
            return json_response(200, json::object{{"ok", true},
                                                   {"authenticated", ok},
                                                   {"object", "list"},
                                                   {"data", state->catalog->build_model_records(true)}});
          }));
  s.route("POST", "/admin/conversations/clean", with_guard([state, bearer](const Request& req) {
            if (auto r = bearer(req)) return *r;
            return clean_conversations(*state);
          }));
  s.route_stream("POST", "/v1/chat/completions", [state, guard](const Request& req, ResponseStream& out) {
    if (auto r = guard(req)) {
      out.respond(*r);
      return;
    }
    json::value body;
    if (auto r = read_json_body(req, &body)) {
      out.respond(*r);
      return;
    }
    try {
      handle_chat_completion(*state, req, body, out);
    } catch (const std::exception& e) {
      if (!out.answered()) out.respond(error_response(500, e.what(), "server_error"));
    }
  });
  auto mcp = [state, guard](std::optional<std::string> token) {
    return [state, guard, token](const Request& req) -> Response {
      if (auto r = guard(req)) return *r;
      json::value body;
      if (auto r = read_json_body(req, &body)) return *r;
      if (!is_loopback_address(req.peer_address)) return error_response(403, "loopback only", "permission_error");
      std::optional<std::string> t = token;
      if (t) t = req.path.substr(std::string("/mcp/t/").size());
      auto [status, answer] = handle_caller_mcp(*state, t, body);
      if (status < 100 || status > 999) status = 200;
      if (!answer) {
        Response r;
        r.status = status;
        return r;
      }
      return json_response(status, *answer);
    };
  };
  s.route("POST", "/mcp", mcp(std::nullopt));
  s.route("GET", "/mcp", with_guard(method_not_allowed("")));
  s.route("DELETE", "/mcp", with_guard([](const Request&) { return Response{}; }));
  s.route("*", "/mcp", method_not_allowed("GET,HEAD,DELETE,POST"));
  s.route("POST", "/mcp/t/*", mcp(std::string()));
  s.route("*", "/mcp/t/*", method_not_allowed("POST"));
  for (const char* p : {"/healthz", "/v1/models"}) s.route("*", p, method_not_allowed("GET,HEAD"));
  for (const char* p : {"/v1/models/refresh", "/admin/conversations/clean", "/v1/chat/completions"})
    s.route("*", p, method_not_allowed("POST"));
  s.route("*", "*", [](const Request&) {
    Response r;
    r.status = 404;
    return r;
  });

  auto bound = s.start();
  if (!bound) return base::Error{"bind", "failed to bind " + config.bind + ": " + bound.error().message};
  std::string url_host = is_unspecified(address) ? "127.0.0.1" : address;
  if (url_host.find(':') != std::string::npos) url_host = "[" + url_host + "]";
  state->mcp_base_url = "http://" + url_host + ":" + std::to_string(*bound) + "/mcp";
  try {
    create_private_dir(config.state_dir, "create state dir");
    create_private_dir(config.work_dir, "create workdir");
    create_private_dir(config.archive_dir, "create archive dir");
  } catch (const base::Error& e) {
    s.stop();
    return e;
  }
  auto store = StickyStore::open(config.state_dir / "sessions.sqlite", static_cast<double>(config.session_ttl),
                                 config.backend, config.account);
  if (!store) {
    s.stop();
    return base::Error{"store", "open sessions.sqlite: " + store.error().message};
  }
  TurnManagerConfig tc;
  tc.backend = config.backend;
  tc.cli_bin = config.cli_bin;
  tc.work_dir = config.work_dir;
  tc.state_dir = config.state_dir;
  tc.archive_dir = config.archive_dir;
  tc.mcp_base_url = state->mcp_base_url;
  tc.account = config.account;
  tc.auth_token = config.auth_token;
  tc.max_inflight = config.max_inflight;
  tc.max_queue = config.max_queue;
  tc.print_timeout = config.print_timeout;
  tc.tool_wait_timeout = config.tool_wait_timeout;
  tc.session_ttl = static_cast<double>(config.session_ttl);
  state->tm = TurnManager::create(tc, *store);
  state->catalog = std::make_unique<CliModelCatalog>(config.backend, config.cli_bin);
  auto prune = [store = *store, archive = config.archive_dir, work = config.work_dir] {
    if (auto r = store->prune_expired(archive, work); !r)
      std::fprintf(stderr, "[bridge] prune failed: %s\n", r.error().message.c_str());
  };
  prune();
  state->tm->start_maintenance(prune);
  state->ready.store(true);
  return bridge;
}

std::string Bridge::local_address() const {
  std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return h + ":" + std::to_string(server_->port());
}

uint16_t Bridge::port() const { return server_->port(); }

void Bridge::shutdown() {
  if (!server_) return;
  if (state_ && state_->tm) {
    state_->tm->shutdown_live_turns("bridge shutting down");
    state_->tm->stop_maintenance();
  }
  server_->stop();
  if (state_ && state_->tm) state_->tm->shutdown_live_turns("bridge shutting down");
  server_.reset();
}

namespace {

// Blocks until `pid` is gone: a pidfd poll when the kernel offers it, else a 1 s kill(0) probe.
void watch_parent(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (true) {
      int r = ::poll(&p, 1, -1);
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  } else if (errno != ESRCH) {
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fprintf(stderr, "[bridge] parent %d exited; shutting down\n", static_cast<int>(pid));
}

}  // namespace

int bridge_main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("kestrum-cli-bridge %s\n", kBridgeVersion);
    return 0;
  }
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(bridge_usage().c_str(), stdout);
    return 0;
  }
  // Signals are taken by one waiting thread, so every other thread runs without them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto config = read_bridge_config();
  if (!config) {
    std::fprintf(stderr, "kestrum-cli-bridge: %s\n", config.error().message.c_str());
    return 1;
  }
  auto bridge = Bridge::start(*config);
  if (!bridge) {
    std::fprintf(stderr, "kestrum-cli-bridge: %s\n", bridge.error().message.c_str());
    return 1;
  }
  std::printf("%s listening on %s\n", config->service.c_str(), (*bridge)->local_address().c_str());
  std::fflush(stdout);

  if (config->parent_pid) {
    std::thread([pid = *config->parent_pid] {
      watch_parent(pid);
      ::kill(::getpid(), SIGUSR1);
    }).detach();
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*bridge)->shutdown();
  return 0;
}

}  // namespace bridge
