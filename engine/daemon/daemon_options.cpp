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
         "      --board-activate <BOARD_ACTIVATE>  Validate actual cloud fence/source parity and activate imported "
         "custody\n"
         "      --board-import <BOARD_IMPORT>  Import parent-frozen legacy board custody; remains fenced\n"
         "      --board-source-repair <BOARD_SOURCE_REPAIR>  Bind source inode after an exact approved journal repair\n"
         "      --board-source-inspect <BOARD_SOURCE_INSPECT>  Measure exact stable source identity from the owned "
         "native journal; no custody write\n"
         "      --board-source-proof <BOARD_SOURCE_PROOF>  Read exact legacy source evidence from current "
         "custody/journal without writes\n"
         "      --board-source-evidence <BOARD_SOURCE_EVIDENCE>  Capture exact measured legacy handoff evidence "
         "through the running board owner\n"
         "      --board-source-handoff <BOARD_SOURCE_HANDOFF>  Apply the exact private legacy source receipt through "
         "the running board owner\n"
         "      --board-protocol         Print the private board IPC JSON protocol contract and exit\n"
         "      --board-initialize       Initialize actual freshly enrolled cloud device with zero publication "
         "custody\n"
         "      --board-disable          Suspend board delivery through running exclusive owner IPC\n"
         "      --board-enable           Enable delivery intent through running exclusive owner IPC\n"
         "      --board-status           Read typed status from running board owner IPC\n"
         "      --board-revalidate       Revalidate same retained custody through running owner IPC\n"
         "      --board-compact          Fence snapshot ingress, drain retained work through normal delivery, then "
         "suspend and compact\n"
         "      --board-maintenance      Read in-memory maintenance state; failed/interrupted operations exit "
         "nonzero\n"
         "      --health                 Probe daemon health at bind address and exit\n"
         "  -h, --help                   Print help\n"
         "  -V, --version                Print version\n\n"
         "Environment:\n"
         "  BRISEL_MESH_BIND             Mesh UDP address (default: 127.0.0.1:0; the port is chosen by the system)\n"
         "  BRISEL_MESH_KEY              Mesh node key override: a key file or 64 hexadecimal characters\n";
}

Result<BindAddress> parse_loopback_bind(std::string_view text) {
  const std::string shown(text);
  const Error invalid{"INVALID_INPUT", "Invalid bind address '" + shown + "': invalid socket address syntax"};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  std::string host(text.substr(0, colon));
  const bool bracketed = host.size() > 1 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return invalid;
  in_addr v4{};
  in6_addr v6{};
  bool loopback = false;
  if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (bracketed && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // Only ::1: an IPv4-mapped loopback address is refused with the rest.
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    return invalid;
  }
  if (!loopback)
    return Error{"PERMISSION_DENIED",
                 "Refusing to bind daemon TCP listener to non-loopback address '" + shown +
                     "'. The TCP listener is strictly for local IPC (127.0.0.1 / ::1); remote P2P networking runs "
                     "exclusively over ngtcp2 QUIC with Quenchet P-256 authentication."};
  return BindAddress{host, static_cast<uint16_t>(port)};
}

std::string listen_address(const DaemonOptions& options) {
  if (const char* env = std::getenv("BRISEL_BIND"); env != nullptr && *env != '\0') return env;
  return options.bind;
}

namespace {

bool* board_flag(DaemonOptions& o, std::string_view name) {
  if (name == "--board-protocol") return &o.board_protocol;
  if (name == "--board-initialize") return &o.board_initialize;
  if (name == "--board-disable") return &o.board_disable;
  if (name == "--board-enable") return &o.board_enable;
  if (name == "--board-status") return &o.board_status;
  if (name == "--board-revalidate") return &o.board_revalidate;
  if (name == "--board-compact") return &o.board_compact;
  if (name == "--board-maintenance") return &o.board_maintenance;
  return nullptr;
}

}  // namespace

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
    } else if (a == "--board-activate") {
      r = take(o.board_activate, "--board-activate <BOARD_ACTIVATE>");
    } else if (a == "--board-import") {
      r = take(o.board_import, "--board-import <BOARD_IMPORT>");
    } else if (a == "--board-source-repair") {
      r = take(o.board_source_repair, "--board-source-repair <BOARD_SOURCE_REPAIR>");
    } else if (a == "--board-source-inspect") {
      r = take(o.board_source_inspect, "--board-source-inspect <BOARD_SOURCE_INSPECT>");
    } else if (a == "--board-source-proof") {
      r = take(o.board_source_proof, "--board-source-proof <BOARD_SOURCE_PROOF>");
    } else if (a == "--board-source-evidence") {
      r = take(o.board_source_evidence, "--board-source-evidence <BOARD_SOURCE_EVIDENCE>");
    } else if (a == "--board-source-handoff") {
      r = take(o.board_source_handoff, "--board-source-handoff <BOARD_SOURCE_HANDOFF>");
    } else if (bool* flag = board_flag(o, a)) {
      *flag = true;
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
