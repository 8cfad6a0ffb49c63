#include "engine/daemon/daemon_options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

namespace brisel::daemon {

using base::Error;
using base::Result;

std::string daemon_help() {
  return "Brisel background context & local loopback daemon\n\n"
         "Usage: briseld [OPTIONS]\n\n"
         "Options:\n"
         "  -b, --bind <BIND>            Listen address for local daemon (default: 127.0.0.1:4040 or BRISEL_BIND)\n"
         "      --db <DB>                Path to custom SQLite database file (default: <PI_DIR>/brisel/brisel.db or "
         "BRISEL_DB)\n"
         "      --vault <VAULT>          Path to custom Markdown vault directory\n"
         "  -i, --interval <INTERVAL>    Mesh sync interval in seconds [default: 30]\n"
         "  -p, --peer <PEER>            For debugging: one extra mesh peer to keep connected (node id or node "
         "ticket); team peers come from the identity service's provider directory\n"
         "      --local-memory-only      Serve only local memory and loopback IPC; do not start mesh, board or "
         "background maintenance\n"
         "      --sandboxed-mesh         Run the explicit mesh peer and local IPC without board or background "
         "maintenance\n"
         "      --team-scope <TEAM_SCOPE>  Team scope of local messages that name none (kestrum or "
         "team_<organization uuid>) [env: BRISEL_TEAM_SCOPE]\n"
         "      --health                 Probe daemon health and exit\n"
         "  -h, --help                   Print help\n"
         "  -V, --version                Print version\n\n"
         "Environment:\n"
         "  BRISEL_MESH_BIND             Mesh UDP address (default: 127.0.0.1:0; the port is chosen by the system)\n"
         "  BRISEL_MESH_KEY              Mesh node key override: a key file or 64 hexadecimal characters\n";
}

Result<BindAddress> parse_loopback_bind(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{"USAGE", "invalid socket address syntax: " + std::string(text)};
  std::string host(text.substr(0, colon));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return Error{"USAGE", "invalid socket address syntax: " + std::string(text)};
  in_addr v4{};
  in6_addr v6{};
  bool loopback = false;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    return Error{"USAGE", "invalid socket address syntax: " + std::string(text)};
  }
  if (!loopback)
    return Error{"NON_LOOPBACK_BIND", "Refusing to bind " + std::string(text) +
                                          ": briseld serves local clients on a loopback address only; remote "
                                          "peers use the authenticated mesh transport"};
  return BindAddress{host, static_cast<uint16_t>(port)};
}

Result<DaemonOptions> parse_daemon_options(const std::vector<std::string>& args) {
  DaemonOptions o;
  std::optional<std::string> bind;
  bool interval_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::optional<std::string> attached;
    if (a.rfind("--", 0) == 0) {
      if (auto eq = a.find('='); eq != std::string::npos) {
        attached = a.substr(eq + 1);
        a = a.substr(0, eq);
      }
    }
    auto value = [&](std::string_view name) -> Result<std::string> {
      if (attached) return *attached;
      if (i + 1 >= args.size())
        return Error{"USAGE", "a value is required for '" + std::string(name) + "' but none was supplied"};
      return args[++i];
    };
    auto take = [&](std::optional<std::string>& slot, std::string_view name) -> Result<void> {
      if (slot) return Error{"USAGE", "the argument '" + std::string(name) + "' cannot be used multiple times"};
      auto v = value(name);
      if (!v) return v.error();
      slot = *v;
      return {};
    };
    Result<void> r;
    if (a == "-h" || a == "--help") return Error{"HELP", daemon_help()};
    if (a == "-V" || a == "--version") return Error{"VERSION", "briseld " + std::string(kDaemonVersion) + "\n"};
    if (a == "-b" || a == "--bind") {
      r = take(bind, "--bind <BIND>");
    } else if (a == "--db") {
      r = take(o.db, "--db <DB>");
    } else if (a == "--vault") {
      r = take(o.vault, "--vault <VAULT>");
    } else if (a == "-p" || a == "--peer") {
      r = take(o.peer, "--peer <PEER>");
    } else if (a == "--team-scope") {
      r = take(o.team_scope, "--team-scope <TEAM_SCOPE>");
    } else if (a == "-i" || a == "--interval") {
      if (interval_seen) return Error{"USAGE", "the argument '--interval <INTERVAL>' cannot be used multiple times"};
      interval_seen = true;
      auto v = value("--interval <INTERVAL>");
      if (!v) return v.error();
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), o.interval);
      if (ec != std::errc() || p != v->data() + v->size() || v->empty())
        return Error{"USAGE", "invalid value '" + *v + "' for '--interval <INTERVAL>': invalid digit found in string"};
    } else if (a == "--local-memory-only") {
      o.local_memory_only = true;
    } else if (a == "--sandboxed-mesh") {
      o.sandboxed_mesh = true;
    } else if (a == "--health") {
      o.health = true;
    } else if (a.rfind("--board-", 0) == 0) {
      return Error{"USAGE", "the board operation '" + a + "' is not available in this build"};
    } else {
      return Error{"USAGE", "unexpected argument '" + a + "' found"};
    }
    if (!r) return r.error();
  }
  if (o.local_memory_only && o.peer)
    return Error{"USAGE", "the argument '--local-memory-only' cannot be used with '--peer <PEER>'"};
  if (o.sandboxed_mesh && !o.peer)
    return Error{"USAGE", "the following required arguments were not provided:\n  --peer <PEER>"};
  if (!o.team_scope) {
    if (const char* env = std::getenv("BRISEL_TEAM_SCOPE"); env != nullptr && *env != '\0') o.team_scope = env;
  }
  if (bind) {
    o.bind = *bind;
  } else if (const char* env = std::getenv("BRISEL_BIND"); env != nullptr && *env != '\0') {
    o.bind = env;
  } else {
    o.bind = std::string(kDefaultBind);
  }
  return o;
}

}  // namespace brisel::daemon
