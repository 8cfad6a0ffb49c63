#include "engine/cli/doctor_verb.hpp"

#include "engine/cli/output.hpp"
#include "engine/cli/store_hooks.hpp"
#include "engine/daemon/daemon_client.hpp"
#include "engine/records/codec.hpp"
#include "engine/store/storage_gc.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace brisel::cli {

using records::Value;

namespace {

constexpr std::string_view kDefaultDaemon = "127.0.0.1:4040";

struct DoctorArgs {
  std::optional<std::string> daemon;
  bool quenchet = false;
};

// "--daemon" alone means the default address; "--daemon ADDR" or "--daemon=ADDR" names one.
base::Result<DoctorArgs> parse_doctor_args(const std::vector<std::string>& words) {
  DoctorArgs a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--quenchet") {
      a.quenchet = true;
    } else if (w == "--daemon") {
      if (a.daemon) return base::Error{"USAGE", "the argument '--daemon [<DAEMON>]' cannot be used multiple times"};
      if (i + 1 < words.size() && !words[i + 1].starts_with("-")) a.daemon = words[++i];
      else a.daemon = std::string(kDefaultDaemon);
    } else if (w.starts_with("--daemon=")) {
      if (a.daemon) return base::Error{"USAGE", "the argument '--daemon [<DAEMON>]' cannot be used multiple times"};
      a.daemon = w.substr(9);
    } else {
      return base::Error{"USAGE", "unexpected argument '" + w + "' found"};
    }
  }
  return a;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "• " and the label padded to 27 characters, so the values start in one column.
std::string row(std::string_view label, const std::string& value) {
  std::string l(label);
  l.resize(std::max<size_t>(l.size() + 1, 27), ' ');
  return "• " + l + value + "\n";
}

std::string debug_path(const std::optional<std::string>& p) {
  if (!p) return "None";
  std::string out = "Some(\"";
  for (char c : *p) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string key_status() {
  const char* home = std::getenv("HOME");
  const std::string dir = std::string(home ? home : ".") + "/.config/kestrum-quenchet";
  return exists(dir + "/device.json") && exists(dir + "/device.pub.json") ? "device-configured" : "local-only";
}

int fail(std::string_view text) {
  write_err("Error: " + std::string(text) + "\n");
  return 1;
}

std::optional<std::string> single_text(base::sqlite::Database& db, base::sqlite::Sql sql, std::string* error) {
  auto st = db.prepare(sql);
  if (!st) {
    *error = st.error().message;
    return std::nullopt;
  }
  auto r = st->step();
  if (!r) {
    *error = r.error().message;
    return std::nullopt;
  }
  if (!*r) return std::string();
  return st->column_text(0);
}

Value daemon_json(const records::DaemonHealthReport& report) {
  Value v = records::encode_value(report);
  Value out = Value::object();
  for (const char* key : {"status", "address", "uptime_secs", "connected_peers", "remote_peers", "peers",
                          "events_count", "db_path", "node_id", "ticket", "relay_urls", "direct_addresses", "process",
                          "local_memory", "board", "shared_skills"}) {
    const Value* m = v.find(key);
    out.set(key, m != nullptr ? *m : Value());
  }
  return out;
}

}  // namespace

std::string doctor_help() {
  return "Diagnose system health, WAL mode, and Quenchet key status\n\nUsage: brisel doctor [OPTIONS]\n\nOptions:\n"
         "      --quenchet            Check Quenchet device enrollment\n"
         "      --daemon [<DAEMON>]   Verify daemon connectivity and health at given address (e.g. 127.0.0.1:4040)\n"
         "  -h, --help                Print help\n";
}

int run_doctor(const GlobalOptions& g, const std::vector<std::string>& words) {
  auto args = parse_doctor_args(words);
  if (!args) {
    write_err("error: " + args.error().message + "\n\nFor more information, try '--help'.\n");
    return 2;
  }
  auto opened = open_cli_store({g.db, g.vault, false});
  if (!opened) {
    write_err(opened.error().message + "\n");
    return 1;
  }
  store::BriselStore& s = *opened;
  auto& db = s.db();
  const std::optional<std::string> db_path =
      s.path() ? std::optional<std::string>(s.path()->string()) : std::nullopt;

  std::string error;
  const std::string mode = single_text(db, "PRAGMA journal_mode;", &error).value_or("unknown");
  const bool wal = lower(mode) == "wal";
  if (db_path && !wal) {
    const std::string text = "Database journal_mode is '" + mode + "', but WAL mode is strictly required";
    if (g.json) {
      write_out(records::to_text(Value(Value::Object{{"error", text}, {"journal_mode", mode}, {"status", "error"}})) +
                "\n");
    } else {
      write_err("• SQLite Journal Mode FAILED: " + mode + " (WAL required)\n");
    }
    return fail("Arguments error: " + text);
  }
  auto integrity_text = single_text(db, "PRAGMA integrity_check;", &error);
  const std::string integrity = integrity_text ? *integrity_text : "error: " + error;
  if (lower(integrity) != "ok") {
    if (g.json) {
      write_out(records::to_text(Value(Value::Object{{"error", "Database integrity check failed: " + integrity},
                                                     {"integrity", integrity},
                                                     {"journal_mode", mode},
                                                     {"status", "error"}})) +
                "\n");
    } else {
      write_err("• Database Integrity Check FAILED: " + integrity + "\n");
    }
    return fail("Arguments error: Database integrity failure: " + integrity);
  }

  struct Count {
    const char* name;
    base::sqlite::Sql sql;
  };
  const Count kCounts[] = {
      {"events", "SELECT count(*) FROM events;"},
      {"user_memories", "SELECT count(*) FROM user_memories;"},
      {"global_memories", "SELECT count(*) FROM global_memories;"},
      {"project_memories", "SELECT count(*) FROM project_memories;"},
      {"skills", "SELECT count(*) FROM skills;"},
      {"session_messages", "SELECT count(*) FROM session_messages;"},
      {"vault_notes", "SELECT count(*) FROM vault_notes;"},
  };
  std::vector<int64_t> counts;
  for (const auto& c : kCounts) {
    auto text = single_text(db, c.sql, &error);
    if (!text) return fail("Database error: " + error);
    counts.push_back(std::strtoll(text->c_str(), nullptr, 10));
  }

  std::optional<records::DaemonHealthReport> report;
  if (args->daemon) {
    auto probed = daemon::probe_daemon_health(*args->daemon, db_path);
    if (auto* e = std::get_if<daemon::DaemonError>(&probed)) {
      if (g.json) {
        Value v = e->to_json("daemon.health");
        v.set("integrity", integrity);
        v.set("journal_mode", mode);
        write_out(records::to_text(v) + "\n");
      } else {
        write_err("• Daemon Connectivity (Hello/Ping ACK) FAILED: " + e->message + "\n");
      }
      return fail(e->message);
    }
    report = std::get<records::DaemonHealthReport>(probed);
  }
  const std::string keys = key_status();
  std::optional<store::storage_gc::Footprint> footprint;
  if (db_path) {
    auto f = store::storage_gc::footprint(*db_path);
    if (!f) return fail("Arguments error: Measure local store: " + f.error().message);
    footprint = *f;
  }
  const std::optional<std::string> vault = s.vault() ? std::optional<std::string>(s.vault()->string()) : std::nullopt;

  if (g.json) {
    Value tables = Value::object();
    for (size_t i = 0; i < counts.size(); ++i) tables.set(kCounts[i].name, counts[i]);
    Value storage;
    if (footprint) {
      storage = Value::object();
      storage.set("archive_bytes", footprint->archive_bytes);
      storage.set("database_bytes", footprint->database_bytes);
      storage.set("over_budget", footprint->over_budget);
      storage.set("sqlite_bytes", footprint->sqlite_bytes);
      storage.set("total_bytes", footprint->total_bytes);
    }
    Value out = Value::object();
    if (report) out.set("daemon", daemon_json(*report));
    out.set("db_path", db_path ? Value(*db_path) : Value());
    out.set("integrity", integrity);
    out.set("journal_mode", mode);
    out.set("quenchet", keys);
    out.set("status", "ok");
    out.set("storage", std::move(storage));
    out.set("tables", std::move(tables));
    out.set("vault_dir", vault ? Value(*vault) : Value());
    write_out(records::to_text(out) + "\n");
    return 0;
  }
  std::string text = "=== Brisel System Diagnostics ===\n";
  text += "• SQLite Journal Mode: " + mode + " (WAL required: " + (wal ? "true" : "false") + ")\n";
  text += "• SQLite Integrity Check: " + integrity + "\n";
  if (db_path) text += row("Database File:", *db_path);
  if (footprint) {
    text += row("Store footprint:", std::to_string(footprint->total_bytes) + " bytes (SQLite + sidecars: " +
                                        std::to_string(footprint->sqlite_bytes) +
                                        ", learning archives: " + std::to_string(footprint->archive_bytes) + ")");
    if (footprint->over_budget)
      text += "  Warning: store exceeds 2 GB. Run brisel maintenance gc; use gc --help for offline space reclamation.\n";
  }
  if (report) {
    text += row("Daemon Connectivity:", "OK (" + report->address + ", uptime: " + std::to_string(report->uptime_secs) +
                                            "s, peers: " + std::to_string(report->connected_peers) +
                                            ", db: " + debug_path(report->db_path) + ")");
    if (report->node_id) text += row("ngtcp2 P2P Mesh Node ID:", *report->node_id);
    if (report->ticket) text += row("ngtcp2 P2P Shareable Ticket:", *report->ticket);
  }
  text += "• Storage Entities:\n";
  const char* kLabels[] = {"  - Events (replication log): ", "  - User Memories:            ",
                           "  - Global Memories:          ", "  - Project Memories:         ",
                           "  - Secretless Skills:        ", "  - Session Messages:         ",
                           "  - Vault Notes:              "};
  for (size_t i = 0; i < counts.size(); ++i) text += kLabels[i] + std::to_string(counts[i]) + "\n";
  if (vault) text += row("Vault Mirror Path:", *vault + " (exists: " + (exists(*vault) ? "true" : "false") + ")");
  text += row("Quenchet Integration:", keys + " (local memory functions independently)");
  text += "=== Health Status: OK ===\n";
  write_out(text);
  return 0;
}

}  // namespace brisel::cli
