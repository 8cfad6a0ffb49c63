#include "engine/cli/daemon_verbs.hpp"

#include "engine/cli/output.hpp"
#include "engine/daemon/daemon_client.hpp"
#include "engine/daemon/daemon_options.hpp"
#include "engine/mesh/loopback_secret.hpp"
#include "engine/mesh/node_key.hpp"
#include "engine/cli/store_hooks.hpp"
#include "engine/mesh/mesh_auth.hpp"
#include "engine/store/mesh_colleagues.hpp"
#include "engine/store/store.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <ctime>

namespace brisel::cli {

using daemon::DaemonError;
using records::MeshPacket;
using records::Value;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kHealthHelp =
    "Probe daemon health\n\nUsage: brisel health [OPTIONS]\n\nOptions:\n"
    "  -a, --addr <ADDR>  Briseld daemon address to probe [default: 127.0.0.1:4040]\n"
    "  -h, --help         Print help\n";
constexpr std::string_view kStreamHelp =
    "Follow the daemon's live events\n\nUsage: brisel stream [OPTIONS]\n\nOptions:\n"
    "  -c, --channel <CHANNEL>  Filter events by team channel\n"
    "      --scope <SCOPE>      Only team messages in this team scope (kestrum or team_<organization uuid>) "
    "[env: BRISEL_TEAM_SCOPE]\n"
    "  -a, --addr <ADDR>        Briseld daemon address to stream from [default: 127.0.0.1:4040]\n"
    "      --local-events       Also emit LocalStatus on health changes and SessionInboxChanged (JSON)\n"
    "  -h, --help               Print help\n";
constexpr std::string_view kMeshHelp =
    "Inspect and steer the local QUIC mesh node\n\nUsage: brisel mesh <COMMAND>\n\nCommands:\n"
    "  status     Show the QUIC mesh node's status, addresses and connected peers\n"
    "  node-id    Show the local QUIC node id and the shareable connection ticket\n"
    "  connect    Connect to a remote peer by node id or ticket\n"
    "  broadcast  Send a message to the peers admitted for its team scope\n"
    "  allow      Let a colleague's devices list and deliver to this device's peer sessions (another person's "
    "frames are refused by default)\n"
    "  deny       Stop a colleague's devices from reaching this device's peer sessions\n"
    "  trust-id   Show this enrolled Quenchet device thumbprint\n";

int usage(std::string_view message) {
  write_err("error: " + std::string(message) + "\n\nFor more information, try '--help'.\n");
  return kUsage;
}

int failed(std::string_view message) {
  write_err("Error: " + std::string(message) + "\n");
  return kFailed;
}

std::string line_of(const Value& v) { return records::to_text(v) + "\n"; }

// A connect that did not happen: the error document with --json, else one "[brisel]" line;
// the exit status is that of any failed verb.
int connect_failed(const GlobalOptions& g, const std::string& message, const std::string& text_line) {
  if (g.json) {
    Value v = Value::object();
    v.set("error", message);
    v.set("status", "error");
    write_out(line_of(v));
  } else {
    write_err("[brisel] " + text_line + "\n");
  }
  return failed(message);
}

// A small option reader: "--name value", "--name=value", short forms, flags, positionals.
struct Args {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positionals;
};
base::Result<Args> read_args(const std::vector<std::string>& words, const std::map<std::string, std::string>& valued,
                             const std::map<std::string, std::string>& flag_names) {
  Args out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    std::optional<std::string> attached;
    if (w.rfind("--", 0) == 0)
      if (auto eq = w.find('='); eq != std::string::npos) {
        attached = w.substr(eq + 1);
        w = w.substr(0, eq);
      }
    if (auto it = valued.find(w); it != valued.end()) {
      if (!attached && i + 1 >= words.size())
        return base::Error{"USAGE", "a value is required for '" + it->second + "' but none was supplied"};
      out.values[it->second] = attached ? *attached : words[++i];
    } else if (auto f = flag_names.find(w); f != flag_names.end()) {
      out.flags.insert(f->second);
    } else if (w.size() > 1 && w[0] == '-') {
      return base::Error{"USAGE", "unexpected argument '" + w + "' found"};
    } else {
      out.positionals.push_back(w);
    }
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string resolve_device() {
  if (auto d = env_text("BRISEL_DEVICE")) return *d;
  if (auto u = env_text("USER")) return *u;
  return "local-surface";
}

std::optional<std::string> db_text(const GlobalOptions& g) { return g.db; }

// A colleague record as JSON ("email", "state", "updated_at": byte order is record order).
Value colleague_json(const store::Colleague& c) {
  Value v = Value::object();
  v.set("email", c.email);
  v.set("state", c.state);
  v.set("updated_at", c.updated_at);
  return v;
}

// ---- health ----

int health(const std::vector<std::string>& words, const GlobalOptions& g) {
  auto a = read_args(words, {{"-a", "addr"}, {"--addr", "addr"}}, {});
  if (!a) return usage(a.error().message);
  if (!a->positionals.empty()) return usage("unexpected argument '" + a->positionals[0] + "' found");
  const std::string address = a->values.count("addr") ? a->values["addr"] : std::string(daemon::kDefaultBind);
  auto r = daemon::probe_daemon_health(address, db_text(g));
  if (auto* e = std::get_if<DaemonError>(&r)) {
    if (g.json)
      write_out(line_of(e->to_json("daemon.health")));
    else
      write_err("[brisel] Health probe failed: " + e->message + "\n");
    return failed(e->message);
  }
  const auto& report = std::get<records::DaemonHealthReport>(r);
  if (g.json) {
    write_out(records::encode_pretty(report) + "\n");
    return 0;
  }
  write_out(daemon::health_report_text(report));
  return 0;
}

// ---- stream ----

Value stream_status(std::string_view state, const std::string& address, bool established,
                    const std::optional<DaemonError>& error, const std::optional<records::Process>& process) {
  Value v = Value::object();
  v.set("address", address);
  if (error) v.set("code", error->code);
  v.set("connectionEstablished", established);
  if (error) v.set("error", error->to_json("stream"));
  v.set("operation", "stream");
  if (process) {
    v.set("process", records::encode_value(*process));
    v.set("processSource", "health_probe");
  }
  v.set("schemaVersion", 1);
  v.set("state", state);
  Value out = Value::object();
  out.set("data", std::move(v));
  out.set("type", "StreamStatus");
  return out;
}

int stream(const std::vector<std::string>& words, const GlobalOptions& g) {
  auto a = read_args(words, {{"-c", "channel"}, {"--channel", "channel"}, {"--scope", "scope"}, {"-a", "addr"},
                             {"--addr", "addr"}},
                     {{"--local-events", "local_events"}});
  if (!a) return usage(a.error().message);
  if (!a->positionals.empty()) return usage("unexpected argument '" + a->positionals[0] + "' found");
  const std::string address = a->values.count("addr") ? a->values["addr"] : std::string(daemon::kDefaultBind);
  const bool local_events = a->flags.count("local_events") > 0;
  std::optional<std::string> channel;
  if (a->values.count("channel")) channel = a->values["channel"];
  std::optional<std::string> scope_text = a->values.count("scope") ? a->values["scope"] : env_text("BRISEL_TEAM_SCOPE");
  std::optional<std::string> scope;
  if (scope_text && !scope_text->empty()) {
    auto parsed = store::parse_team_scope(*scope_text);
    if (!parsed) return failed(parsed.error().message);
    scope = *parsed;
  }
  auto end = [&](const DaemonError& e) {
    if (g.json)
      write_out(line_of(stream_status(e.code == "response_closed" ? "closed" : "error", address,
                                      e.connection_established, e, std::nullopt)));
    return failed(e.message);
  };
  auto probe = daemon::probe_daemon_health(address, db_text(g));
  if (auto* e = std::get_if<DaemonError>(&probe)) return end(*e);
  const auto& report = std::get<records::DaemonHealthReport>(probe);
  write_err("[brisel] Connecting to stream at " + address + "...\n");
  auto conn = daemon::connect_daemon_hello(address, resolve_device(), db_text(g), local_events);
  if (auto* e = std::get_if<DaemonError>(&conn)) return end(*e);
  auto& c = std::get<daemon::DaemonConnection>(conn);
  write_err("[brisel] Authenticated event stream attached. Listening...\n");
  if (g.json) {
    write_out(line_of(stream_status("attached", address, true, std::nullopt, report.process)));
    if (local_events) {
      Value v = Value::object();
      v.set("data", records::encode_value(report));
      v.set("type", "LocalStatus");
      write_out(line_of(v));
    }
  }
  while (true) {
    auto line = c.read_frame(std::nullopt);
    if (!line) return end(DaemonError{line.error().code, "Stream read error: " + line.error().message, address, true});
    if (!*line) return end(DaemonError{"response_closed", "Stream closed by daemon", address, true});
    auto packet = mesh::decode_mesh_frame(**line);
    if (!packet) return end(DaemonError{"protocol", packet.error().message, address, true});
    if (auto* m = std::get_if<records::TeamMessage>(&*packet)) {
      if ((channel && *channel != m->channel) || (scope && *scope != m->scope)) continue;
      if (g.json)
        write_out(mesh::mesh_packet_line(*packet));
      else
        write_out("💬 [" + m->scope + "#" + m->channel + "] [" + clock_text(m->timestamp) + "] " + m->sender + ": " +
                  m->content + "\n");
    } else if (auto* cc = std::get_if<records::packet::CatalogChanged>(&*packet)) {
      if (g.json)
        write_out(mesh::mesh_packet_line(*packet));
      else
        write_out("Canonical skill catalog changed: " + std::to_string(cc->generation) + "\n");
    } else if (std::holds_alternative<records::packet::SessionInboxChanged>(*packet)) {
      if (local_events && g.json) write_out(mesh::mesh_packet_line(*packet));
    } else if (std::holds_alternative<records::HealthAnswer>(*packet)) {
      if (local_events && g.json) {
        Value v = Value::object();
        v.set("data", records::encode_value(std::get<records::HealthAnswer>(*packet)));
        v.set("type", "LocalStatus");
        write_out(line_of(v));
      }
    }
  }
}

// ---- mesh ----

std::string mesh_address(const Args& a) {
  if (auto it = a.values.find("addr"); it != a.values.end()) return it->second;
  return daemon::default_daemon_address();
}

int mesh_status(const Args& a, const GlobalOptions& g) {
  const std::string address = mesh_address(a);
  auto r = daemon::probe_daemon_health(address, db_text(g));
  if (auto* e = std::get_if<DaemonError>(&r)) {
    if (g.json)
      write_out(line_of(e->to_json("mesh.status")));
    else
      write_err("=== Brisel QUIC P2P Mesh Status ===\nDaemon observation failed at " + address + ": " + e->message +
                "\n");
    return failed(e->message);
  }
  const auto& h = std::get<records::DaemonHealthReport>(r);
  if (g.json) {
    Value v = records::encode_value(h);
    Value::Array colleagues;
    for (const auto& c : store::list_mesh_colleagues(g.db ? std::filesystem::path(*g.db) : store::BriselStore::default_db_path()))
      colleagues.push_back(colleague_json(c));
    v.set("colleagues", Value(std::move(colleagues)));
    write_out(records::to_pretty_text(v) + "\n");
    return 0;
  }
  auto pad = [](std::string label) {
    label.resize(19, ' ');
    return label;
  };
  std::string out = "=== Brisel QUIC P2P Mesh Status ===\n";
  out += pad("Daemon:") + "Healthy (" + address + ")\n";
  out += pad("Node ID:") + h.node_id.value_or("unknown") + "\n";
  if (h.ticket) out += pad("Ticket:") + *h.ticket + "\n";
  out += pad("Uptime:") + std::to_string(h.uptime_secs) + "s\n";
  out += pad("Connected Peers:") + std::to_string(h.connected_peers) + "\n";
  if (!h.peers) {
    out += pad("Peer details:") + "Unavailable from this daemon version\n";
  } else {
    for (const auto& p : *h.peers) {
      out += "  Node ID: " + p.node_id + "\n    Device ID: " + p.device_id + "\n    Connected: " +
             std::to_string(p.connected_secs) + "s\n";
      if (p.user_name) out += "    User: " + *p.user_name + "\n";
      if (p.device_name) out += "    Device: " + *p.device_name + "\n";
      if (!p.person)
        out += "    Person: unknown (counts as another person)\n";
      else if (p.person->same)
        out += "    Person: you (" + p.person->email + ")\n";
      else
        out += "    Person: " + p.person->email + " (sessions refused)\n";
    }
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
  };
  if (!h.relay_urls.empty()) out += pad("Relay Servers:") + join(h.relay_urls) + "\n";
  if (!h.direct_addresses.empty()) out += pad("Direct Addrs:") + join(h.direct_addresses) + "\n";
  write_out(out);
  return 0;
}

int mesh_node_id(const Args& a, const GlobalOptions& g) {
  auto key = mesh::load_node_key();
  if (!key) return failed(key.error().message);
  const std::string node_id = key->node_id();
  std::optional<std::string> ticket;
  auto probe = daemon::probe_daemon_health(daemon::default_daemon_address(), db_text(g));
  if (auto* h = std::get_if<records::DaemonHealthReport>(&probe)) ticket = h->ticket;
  const bool raw = a.flags.count("raw") > 0;
  const bool want_ticket = a.flags.count("ticket") > 0;
  if (g.json) {
    Value v = Value::object();
    v.set("node_id", node_id);
    v.set("ticket", ticket ? Value(*ticket) : Value());
    write_out(line_of(v));
  } else if (want_ticket) {
    write_out((ticket ? *ticket : node_id) + "\n");
  } else if (raw) {
    write_out(node_id + "\n");
  } else {
    write_out("Node ID: " + node_id + "\nTicket:  " +
              (ticket ? *ticket : std::string("(start 'briseld' to generate full ticket with relay & direct routes)")) +
              "\n");
  }
  return 0;
}

int mesh_connect(const Args& a, const GlobalOptions& g) {
  if (a.positionals.empty())
    return usage("the following required arguments were not provided:\n  <TARGET>");
  const std::string address = mesh_address(a);
  auto connected = daemon::connect_daemon_tcp(address, std::chrono::seconds(5));
  if (auto* e = std::get_if<DaemonError>(&connected)) {
    const std::string raw_reason = e->message.substr(e->message.rfind(": ") + 2);
    const std::string message = "Could not connect to daemon at " + address + ": " + raw_reason +
                                ". The 'briseld' background daemon must be running to establish and hold P2P mesh "
                                "connections.";
    return connect_failed(g, message, message);
  }
  auto& c = std::get<daemon::DaemonConnection>(connected);
  const auto secret = mesh::read_loopback_secret(daemon::client_db_path(db_text(g)));
  if (auto w = c.write_line(mesh::encode_ipc_frame(MeshPacket(records::packet::ConnectPeer{a.positionals[0]}), secret),
                            std::nullopt);
      !w)
    return failed(w.error().message);
  auto line = c.read_frame(std::nullopt);
  if (!line) return failed(line.error().message);
  if (!*line) return failed("Daemon closed connection before response");
  auto packet = mesh::decode_mesh_frame(**line);
  if (!packet) return failed(packet.error().message);
  if (auto* r = std::get_if<records::packet::ConnectResult>(&*packet)) {
    if (r->success) {
      if (g.json) {
        Value v = Value::object();
        v.set("connected", true);
        v.set("node_id", r->node_id ? Value(*r->node_id) : Value());
        v.set("status", "ok");
        write_out(line_of(v));
      } else {
        write_out("Connected to QUIC peer successfully!\n" +
                  (r->node_id ? "Peer Node ID: " + *r->node_id + "\n" : std::string()));
      }
      return 0;
    }
    const std::string message = r->error.value_or("Connection failed");
    return connect_failed(g, message, "Failed to connect to peer: " + message);
  }
  if (auto* auth = std::get_if<records::packet::AuthResult>(&*packet); auth && !auth->authenticated)
    return failed("Daemon refused: " + auth->error.value_or(""));
  return failed("Unexpected daemon response: " + records::encode_text(*packet));
}

int mesh_broadcast(const Args& a, const GlobalOptions& g) {
  if (a.positionals.empty()) return usage("the following required arguments were not provided:\n  <MESSAGE>");
  const std::string message = a.positionals[0];
  const std::string channel = a.values.count("channel") ? a.values.at("channel") : std::string("general");
  std::optional<std::string> scope_text = a.values.count("scope") ? a.values.at("scope") : env_text("BRISEL_TEAM_SCOPE");
  return team_broadcast(channel, message, scope_text, g);
}

}  // namespace

int team_broadcast(const std::string& channel, const std::string& message,
                   const std::optional<std::string>& scope_text, const GlobalOptions& g) {
  std::string scope;
  if (scope_text && !scope_text->empty()) {
    auto parsed = store::parse_team_scope(*scope_text);
    if (!parsed) return failed(parsed.error().message);
    scope = *parsed;
  }
  const std::string address = daemon::default_daemon_address();
  const std::string sender = resolve_device();
  auto daemon_failure = [&](const DaemonError& e) {
    if (g.json) write_out(line_of(e.to_json("mesh.broadcast")));
    return failed(e.message);
  };
  auto probe = daemon::probe_daemon_health(address, db_text(g));
  if (auto* e = std::get_if<DaemonError>(&probe)) return daemon_failure(*e);
  auto conn = daemon::connect_daemon_hello(address, sender, db_text(g), false);
  if (auto* e = std::get_if<DaemonError>(&conn)) return daemon_failure(*e);
  auto& c = std::get<daemon::DaemonConnection>(conn);
  records::TeamMessage m{0, scope, channel, sender, message, static_cast<int64_t>(std::time(nullptr))};
  if (auto w = c.write_line(mesh::mesh_packet_line(MeshPacket(m)), std::nullopt); !w)
    return daemon_failure(DaemonError{"write", "Failed to send message", address, true});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    auto line = c.read_frame(deadline);
    if (!line) {
      if (line.error().code == "timeout")
        return failed("Message receipt timeout; outcome unresolved, do not retry blindly");
      return daemon_failure(DaemonError{"read", "Error reading message receipt", address, true});
    }
    if (!*line) return failed("Daemon closed before message receipt; outcome unresolved");
    auto packet = mesh::decode_mesh_frame(**line);
    if (!packet) return failed("Unexpected message receipt; outcome unresolved, do not retry blindly");
    // Events of the session (our own message among them) may come before the receipt.
    if (std::holds_alternative<records::TeamMessage>(*packet) ||
        std::holds_alternative<records::packet::CatalogChanged>(*packet) ||
        std::holds_alternative<records::HealthAnswer>(*packet))
      continue;
    auto* r = std::get_if<records::packet::MessageResult>(&*packet);
    if (r != nullptr && r->error) return failed("Message not stored: " + *r->error);
    if (r == nullptr || r->id != 0 || !r->stored_id)
      return failed("Unexpected message receipt; outcome unresolved, do not retry blindly");
    if (g.json) {
      Value v = Value::object();
      v.set("channel", channel);
      v.set("id", *r->stored_id);
      v.set("message", message);
      v.set("scope", r->scope ? Value(*r->scope) : Value());
      v.set("status", "ok");
      write_out(line_of(v));
    } else {
      write_out("Stored locally in " + r->scope.value_or("?") + "#" + channel + ": " + message +
                " (remote delivery unacknowledged)\n");
    }
    return 0;
  }
}

namespace {

// `mesh allow|deny EMAIL`: whether that person's devices may use this device's peer sessions.
int mesh_colleague(const std::string& email, bool allow, const GlobalOptions& g) {
  auto s = open_cli_store({g.db, g.vault, false});
  if (!s) return failed(s.error().message);
  auto c = store::set_colleague_state(s->db(), email, allow);
  if (!c) return failed(c.error().message);
  if (g.json) {
    write_out(records::to_pretty_text(colleague_json(*c)) + "\n");
  } else if (allow) {
    write_out(c->email + " may now list and deliver to this device's peer sessions.\n");
  } else {
    write_out(c->email + " can no longer reach this device's peer sessions.\n");
  }
  return 0;
}

int mesh_trust_id(const Args& a) {
  auto auth = mesh::MeshAuthenticator::load_device_proof();
  if (!auth) return failed("No Quenchet device key: " + auth.error().message);
  const std::string thumbprint = auth->device_id();
  if (thumbprint.empty()) return failed("Local device key present but thumbprint unavailable");
  if (a.flags.count("raw")) {
    write_out(thumbprint + "\n");
  } else {
    write_out("Quenchet device thumbprint: " + thumbprint +
              "\nMesh admission uses the enabled Quenchet person and enrolled device automatically.\n");
  }
  return 0;
}

int mesh(const std::vector<std::string>& words, const GlobalOptions& g) {
  if (words.empty()) {
    write_err(kMeshHelp);
    return kUsage;
  }
  const std::string& sub = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "status" || sub == "connect") {
    auto a = read_args(rest, {{"--addr", "addr"}}, {});
    if (!a) return usage(a.error().message);
    return sub == "status" ? mesh_status(*a, g) : mesh_connect(*a, g);
  }
  if (sub == "node-id") {
    auto a = read_args(rest, {}, {{"--raw", "raw"}, {"--ticket", "ticket"}});
    if (!a) return usage(a.error().message);
    return mesh_node_id(*a, g);
  }
  if (sub == "broadcast") {
    auto a = read_args(rest, {{"-c", "channel"}, {"--channel", "channel"}, {"--scope", "scope"}}, {});
    if (!a) return usage(a.error().message);
    return mesh_broadcast(*a, g);
  }
  if (sub == "allow" || sub == "deny") {
    auto a = read_args(rest, {}, {});
    if (!a) return usage(a.error().message);
    if (a->positionals.size() != 1) return usage("the following required arguments were not provided:\n  <EMAIL>");
    return mesh_colleague(a->positionals[0], sub == "allow", g);
  }
  if (sub == "trust-id") {
    auto a = read_args(rest, {}, {{"--raw", "raw"}});
    if (!a) return usage(a.error().message);
    return mesh_trust_id(*a);
  }
  return usage("unrecognized subcommand '" + sub + "'");
}

}  // namespace

bool is_daemon_verb(std::string_view verb) { return verb == "health" || verb == "stream" || verb == "mesh"; }

int run_daemon_verb(const std::string& verb, const std::vector<std::string>& args, const GlobalOptions& global) {
  if (verb == "health") return health(args, global);
  if (verb == "stream") return stream(args, global);
  return mesh(args, global);
}

std::optional<std::string> daemon_verb_help(const std::string& verb, const std::string&) {
  if (verb == "health") return std::string(kHealthHelp);
  if (verb == "stream") return std::string(kStreamHelp);
  if (verb == "mesh") return std::string(kMeshHelp);
  return std::nullopt;
}

}  // namespace brisel::cli
