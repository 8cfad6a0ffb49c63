#include "engine/cli/memory_verbs.hpp"

#include "engine/cli/cli_error.hpp"
#include "engine/cli/output.hpp"
#include "engine/daemon/daemon_client.hpp"
#include "engine/cli/store_hooks.hpp"
#include "engine/records/memory_records.hpp"
#include "engine/records/mesh_records.hpp"
#include "engine/store/consolidation.hpp"
#include "engine/store/grounding.hpp"
#include "engine/store/legacy_import.hpp"
#include "engine/store/memory_dream.hpp"
#include "engine/store/memory_edits.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/store/white_space.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brisel::cli {

using base::Error;
using base::Result;
namespace json = boost::json;

namespace {

void print_line(std::string_view text) { write_out(std::string(text) + "\n"); }

// A JSON object printed compactly with its keys in ascending byte order (callers insert
// them in that order).
void print_object(const json::object& o) { print_line(json::serialize(o)); }

Error io_error(const std::string& what) { return store::filesystem_error(what + ": " + std::strerror(errno)); }

// The directory that holds the database, when there is one.
std::optional<std::filesystem::path> store_root(const store::BriselStore& s) {
  if (!s.path() || s.path()->parent_path().empty()) return std::nullopt;
  return s.path()->parent_path();
}

Result<vector::LocalEmbedder> require_embedder(const store::BriselStore& s) {
  auto found = vector::LocalEmbedder::discover(store_root(s));
  if (!found) return arguments_failure(found.error().message);
  if (!*found) return arguments_failure("kestrum-embed-current is not installed under ~/Models");
  return std::move(**found);
}

bool vectors_exist(store::BriselStore& s) {
  auto st = s.db().prepare("SELECT EXISTS(SELECT 1 FROM memory_vectors LIMIT 1)");
  if (!st) return false;
  auto row = st->step();
  return row && *row && st->column_int64(0) != 0;
}

constexpr size_t kBatchLimit = 64u << 20;  // "memory batch exceeds 64MiB"
constexpr size_t kPlanLimit = 8u << 20;    // "consolidation plan exceeds 8MiB"

// Reads a whole file ("-": standard input when `allow_stdin`) through a reader that stops
// one byte past `limit`. Returns nullopt for an input over the limit; I/O failures are
// Filesystem store errors.
Result<std::optional<std::string>> read_bounded(const std::string& file, size_t limit, bool allow_stdin) {
  int fd = 0;
  const bool from_stdin = allow_stdin && file == "-";
  if (!from_stdin) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_error(file);
  }
  std::string out;
  char buf[1 << 16];
  Result<std::optional<std::string>> result = std::optional<std::string>();
  while (out.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = io_error(from_stdin ? "standard input" : file);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!from_stdin) ::close(fd);
  if (!result) return result;
  if (out.size() > limit) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_request(const std::string& file, size_t limit, bool allow_stdin, std::string_view too_big) {
  auto bytes = read_bounded(file, limit, allow_stdin);
  if (!bytes) return store_failure(bytes.error());
  if (!*bytes) return arguments_failure(too_big);
  return std::move(**bytes);
}

void print_applied(int64_t applied) {
  json::object o;
  o["applied"] = applied;
  o["status"] = "ok";
  print_object(o);
}

// update and remove share their output: a flag document, or one line naming the target.
void print_edit(bool changed, bool as_json, std::string_view flag_key, std::string_view done_text,
                std::string_view target) {
  if (as_json) {
    json::object o;
    o[flag_key] = changed;
    o["status"] = changed ? "ok" : "not_found";
    print_object(o);
    return;
  }
  if (changed) print_line(std::string(done_text) + " '" + std::string(target) + "'");
  else print_line("No matching memory found in scope '" + std::string(target) + "'");
}

Result<void> run_batch(const store::memory_action::Batch& a, store::BriselStore& s, const std::string& actor) {
  auto text = read_request(a.file, kBatchLimit, true, "memory batch exceeds 64MiB");
  if (!text) return text.error();
  auto ops = records::decode_text<std::vector<records::MemoryOperation>>(*text);
  if (!ops) return store_failure(store::serialization_error(ops.error().message));
  std::vector<store::MemoryMutation> mutations;
  for (const auto& op : *ops) {
    if (const auto* r = std::get_if<records::memory_op::Replace>(&op)) mutations.push_back({r->target, r->id, r->content});
    else if (const auto* d = std::get_if<records::memory_op::Remove>(&op))
      mutations.push_back({d->target, d->id, std::nullopt});
  }
  auto applied = s.batch_mutate_memories(mutations, actor);
  if (!applied) return store_failure(applied.error());
  print_applied(*applied);
  return {};
}

Result<void> run_apply_ops(const store::memory_action::ApplyOps& a, store::BriselStore& s, const std::string& actor) {
  auto text = read_request(a.file, kPlanLimit, false, "consolidation plan exceeds 8MiB");
  if (!text) return text.error();
  auto plan = records::decode_text<records::Plan>(*text);
  if (!plan) return store_failure(store::serialization_error(plan.error().message));
  auto applied = store::apply_consolidation_plan(s, *plan, actor);
  if (!applied) return store_failure(applied.error());
  print_applied(*applied);
  return {};
}

Result<void> run_replication_floor(const store::memory_action::ReplicationFloor& a, store::BriselStore& s) {
  if (a.cursor)
    if (auto r = store::set_memory_replication_floor(s, a.scope, *a.cursor); !r) return store_failure(r.error());
  auto floor = store::ensure_memory_scope(s, a.scope);
  if (!floor) return store_failure(floor.error());
  json::object o;
  o["replication_floor"] = *floor;
  o["scope"] = a.scope;
  print_object(o);
  return {};
}

Result<void> run_update(const store::memory_action::Update& a, store::BriselStore& s, const std::string& actor,
                        bool as_json) {
  Result<bool> replaced = false;
  if (a.id) replaced = store::replace_memory_by_id(s, a.target, *a.id, a.new_text, actor);
  else if (a.old) replaced = store::replace_memory(s, a.target, *a.old, a.new_text, actor);
  else return arguments_failure("Provide --id or --old for memory update");
  if (!replaced) return store_failure(replaced.error());
  print_edit(*replaced, as_json, "replaced", "Memory updated in scope", a.target);
  return {};
}

Result<void> run_remove(const store::memory_action::Remove& a, store::BriselStore& s, const std::string& actor,
                        bool as_json) {
  Result<bool> removed = false;
  if (a.id) removed = store::remove_memory_by_id(s, a.target, *a.id, actor);
  else if (a.text) removed = store::remove_memory(s, a.target, *a.text, actor);
  else return arguments_failure("Provide --id or --text for memory remove");
  if (!removed) return store_failure(removed.error());
  print_edit(*removed, as_json, "removed", "Memory removed from scope", a.target);
  return {};
}

// The canonical path, or the text unchanged when it cannot be made canonical.
std::string canonical_text(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  return ec ? path : c.string();
}

// The daemon serving the default store grounds from its warm state. Its answer counts only
// when it names the same database; anything else is left for the local path, unreported.
bool ground_through_daemon(const store::memory_action::Ground& a, store::BriselStore& s, bool as_json) {
  if (!s.path()) return false;
  const auto default_db = store::BriselStore::default_db_path();
  if (s.path()->string() != default_db.string() && s.path()->lexically_normal() != default_db.lexically_normal())
    return false;
  records::GroundingRequest request{a.cwd, a.repo, a.user, a.task, a.budget, a.local_only};
  const std::string address = a.addr ? *a.addr : daemon::default_daemon_address();
  auto answer = daemon::session_request(address, s.path()->string(), "memory.ground", records::encode_value(request));
  auto* v = std::get_if<records::Value>(&answer);
  if (v == nullptr || !v->is_object()) return false;
  const records::Value* db_path = v->find("db_path");
  if (db_path == nullptr || !db_path->is_string()) return false;
  if (canonical_text(db_path->as_string()) != canonical_text(s.path()->string())) return false;
  records::Value out = records::Value::object();
  for (const auto& [key, value] : v->as_object())
    if (key != "db_path") out.set(key, value);
  if (as_json) {
    print_line(records::to_text(out));
  } else if (const records::Value* text = out.find("text"); text != nullptr && text->is_string()) {
    print_line(text->as_string());
  }
  return true;
}

Result<void> run_ground(const store::memory_action::Ground& a, store::BriselStore& s, bool as_json) {
  if (ground_through_daemon(a, s, as_json)) return {};
  store::GroundingRequest request;
  request.cwd = a.cwd;
  request.repo = a.repo;
  request.user = a.user;
  request.task = a.task;
  request.budget_chars = static_cast<int64_t>(std::min<uint64_t>(a.budget, INT64_MAX));
  request.local_only = a.local_only;
  std::optional<store::QueryEmbedding> query;
  const bool has_task = a.task && !store::trim_white_space(*a.task).empty();
  if (has_task && vectors_exist(s)) {
    // Any failure here only means grounding goes without the vector signal.
    if (auto found = vector::LocalEmbedder::discover(store_root(s)); found && *found)
      if (auto v = (*found)->embed_one(*a.task, false)) query = store::QueryEmbedding{std::move(*v), (*found)->space_id()};
  }
  auto g = store::build_grounding(s, request, query);
  if (!g) return store_failure(g.error());
  if (as_json) {
    records::GroundingResponse r;
    r.text = g->text;
    r.repo = g->repo;
    r.user = g->user;
    r.space_id = g->space_id;
    r.project_admitted = static_cast<uint64_t>(g->project_admitted);
    r.project_total = static_cast<uint64_t>(g->project_total);
    r.user_admitted = static_cast<uint64_t>(g->user_admitted);
    r.user_total = static_cast<uint64_t>(g->user_total);
    r.global_admitted = static_cast<uint64_t>(g->global_admitted);
    r.global_total = static_cast<uint64_t>(g->global_total);
    r.topics_shown = static_cast<uint64_t>(g->topics_shown);
    print_line(records::encode_text(r));
  } else if (g->text) {
    print_line(*g->text);
  }
  return {};
}

Result<void> run_index(const store::memory_action::Index& a, store::BriselStore& s) {
  auto embedder = require_embedder(s);
  if (!embedder) return embedder.error();
  auto stats = sync_index_with_skills(s, *embedder, a.bucket);
  if (!stats) return arguments_failure(stats.error().message);
  records::IndexStats r;
  r.space_id = stats->space_id;
  r.embedded_memories = static_cast<uint64_t>(stats->embedded_memories);
  r.total_memories = static_cast<uint64_t>(stats->total_memories);
  r.embedded_skills = static_cast<uint64_t>(stats->embedded_skills);
  r.buckets_clustered = static_cast<uint64_t>(stats->buckets_clustered);
  r.topics_created = static_cast<uint64_t>(stats->topics_created);
  r.full_store_algorithm = stats->full_store_algorithm;
  print_line(records::encode_pretty(r));
  return {};
}

Result<void> run_calibrate(const store::memory_action::Calibrate& a, store::BriselStore& s) {
  if (!store_root(s)) return arguments_failure("calibrate requires an on-disk store");
  auto embedder = require_embedder(s);
  if (!embedder) return embedder.error();
  store::DreamOptions tiers;
  tiers.local_only = a.local_only;
  auto report = store::calibrate_cutoffs(s, *embedder, a.samples, tiers);
  if (!report) return arguments_failure(report.error().message);
  print_line(store::calibration_report_json(*report));
  return {};
}

Result<void> run_dream_verb(const store::memory_action::Dream& a, store::BriselStore& s) {
  auto embedder = require_embedder(s);
  if (!embedder) return embedder.error();
  store::DreamOptions options;
  options.bucket = a.bucket;
  options.dry_run = a.dry_run;
  options.local_only = a.local_only;
  auto report = dream_with_skills(s, *embedder, options);
  if (!report) return arguments_failure(report.error().message);
  print_line(store::dream_report_json(*report));
  return {};
}

}  // namespace

Result<void> handle_memory(const store::MemoryAction& action, store::BriselStore& s, bool as_json) {
  const std::string actor = store::resolve_import_device();  // the author label of every edit
  using namespace store::memory_action;
  return std::visit(
      [&](const auto& a) -> Result<void> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, List>) {
          auto page = s.list_memories(a.target, a.after_id, static_cast<int64_t>(std::min<uint64_t>(a.limit, INT64_MAX)));
          if (!page) return store_failure(page.error());
          print_line(*page);
          return {};
        } else if constexpr (std::is_same_v<A, Batch>) {
          return run_batch(a, s, actor);
        } else if constexpr (std::is_same_v<A, ApplyOps>) {
          return run_apply_ops(a, s, actor);
        } else if constexpr (std::is_same_v<A, ReplicationFloor>) {
          return run_replication_floor(a, s);
        } else if constexpr (std::is_same_v<A, Update>) {
          return run_update(a, s, actor, as_json);
        } else if constexpr (std::is_same_v<A, Remove>) {
          return run_remove(a, s, actor, as_json);
        } else if constexpr (std::is_same_v<A, Ground>) {
          return run_ground(a, s, as_json);
        } else if constexpr (std::is_same_v<A, Index>) {
          return run_index(a, s);
        } else if constexpr (std::is_same_v<A, Calibrate>) {
          return run_calibrate(a, s);
        } else {
          return run_dream_verb(a, s);
        }
      },
      action);
}

}  // namespace brisel::cli
