// The engine's memory store: one SQLite file (brisel.db) shared by brisel and briseld,
// holding memory entries, their events, vault notes, team messages, session transcripts
// and the vector index. Every process opens its own handle; WAL, a 5 s busy timeout and
// "BEGIN IMMEDIATE" write transactions serialise the writers.
//
//   auto store = brisel::store::BriselStore::open(db_path, vault_dir);
//   auto id = store->remember_user("alice", "prefers tabs", {"style"}, "laptop");
//   auto rows = store->get_user_memories("alice");
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "engine/store/legacy_import.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::store {

using base::Error;
using base::Result;

// Store errors are base::Error values whose code names the kind and whose message is
// the text shown to the user ("Database error: ...", "Not found: ...", ...).
namespace error_code {
inline constexpr const char* kDatabase = "DATABASE";
inline constexpr const char* kSerialization = "SERIALIZATION";
inline constexpr const char* kFilesystem = "FILESYSTEM";
inline constexpr const char* kNotFound = "NOT_FOUND";
inline constexpr const char* kSkillMigrated = "SKILL_MIGRATED";
inline constexpr const char* kMessage = "MESSAGE";
}  // namespace error_code

Error database_error(const Error& sqlite_error);
Error database_error(std::string_view text);
Error serialization_error(std::string_view text);
Error filesystem_error(std::string_view text);
Error not_found_error(std::string_view text);
Error skill_migrated_error(std::string_view text);
Error message_error(std::string_view text);

// A memory row as the reads return it.
struct MemoryRow {
  int64_t id = 0;
  std::string key;  // user id, topic or repo
  std::string content;
  std::vector<std::string> tags;
  int64_t updated_at = 0;
};

// The exact collection of a memory URI.
enum class MemoryTable { user, project, global };
struct ExactMemoryUri {
  MemoryTable table;
  std::string key;
};
// "brisel://user/<id>", "brisel://project/<repo>", "brisel://memory/<topic>".
Result<ExactMemoryUri> parse_exact_memory_uri(std::string_view uri);
std::string memory_collection_uri(MemoryTable table, std::string_view key);

// One operation of a memory batch.
struct MemoryMutation {
  std::string uri;
  int64_t id = 0;
  std::optional<std::string> replacement;  // absent: remove
};

struct SessionSearchHit {
  std::string session_id;
  std::string session_file;
  std::string project;
  std::string role;
  std::string content;  // a snippet around the query
  int64_t timestamp = 0;
};

struct VaultNote {
  int64_t id = 0;
  std::string category;
  std::string slug;
  std::string title;
  std::string content_md;
  std::string frontmatter_json;
  int64_t updated_at = 0;
};

struct TeamMessage {
  int64_t id = 0;
  std::string scope;
  std::string channel;
  std::string sender;
  std::string content;
  int64_t timestamp = 0;
};

struct SkillRecord {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::string scope = "global";
  std::string project;
  std::string when_to_use;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> procedure_steps;
  std::vector<std::string> pitfalls;
  std::vector<std::string> verification_steps;
  int64_t updated_at = 0;
};

// "global:<name>", "project:<project>:<name>", or the name when it already is one.
std::string legacy_identity(std::string_view name, std::string_view scope, std::string_view project);

// What recall found for a brisel:// URI.
struct RecallResult {
  enum class Kind { user_memories, global_memories, project_memories, skill, note, team_messages };
  Kind kind;
  std::string uri;
  std::vector<MemoryRow> memories;
  std::optional<SkillRecord> skill;
  std::optional<VaultNote> note;
  std::vector<TeamMessage> messages;
};

// "team:kestrum" or "kestrum" -> "kestrum"; anything but a team identifier is refused.
Result<std::string> parse_team_scope(std::string_view scope);

class BriselStore;

// One author record of a local event for one team scope: who signed it, with which
// device key and under which grant.
struct EventAuthor {
  std::string scope;          // "team:<name>"
  std::string author_json;    // {"key":..,"scheme":..,"grant":..,"signature":..}
  std::string author_user;    // "usr_" + the grant's user id
  std::string author_device;  // the device key's thumbprint
};

// Signs local events for the team scopes they are queued for. The store has no keys of
// its own: the engine installs an authority that reads the enrolled device and the
// cached shared grants. Called inside the writer's transaction; it may read the store
// but writes nothing. Scopes it may not sign are left out of the answer; an error is
// only for what should not happen (no enrolled key, an unreadable binding) and is
// warned about, never failing the event.
class EventAuthority {
 public:
  virtual ~EventAuthority() = default;
  // `event_seconds`: the event's time in whole seconds, at which the grants must hold.
  virtual Result<std::vector<EventAuthor>> authors(BriselStore& store, std::string_view event_id,
                                                   int64_t event_seconds, const std::vector<std::string>& scopes) = 0;
};

struct SearchSnapshot;  // the hybrid search's cached view of the memories
struct FtsRankHook;     // the full-text scoring function registered on a connection

class BriselStore {
 public:
  // Opens (creating when missing) the database file with private modes and brings its
  // schema to the current version. Errors: FILESYSTEM for folders and modes, DATABASE
  // for SQLite.
  static Result<BriselStore> open(const std::filesystem::path& db,
                                  const std::optional<std::filesystem::path>& vault = std::nullopt);
  static Result<BriselStore> open_default();
  static Result<BriselStore> open_in_memory();
  // A second handle on the same file (its own connection), for another thread.
  Result<BriselStore> try_clone() const;

  static std::filesystem::path resolve_agent_dir();
  static std::filesystem::path default_db_path();
  static std::filesystem::path default_vault_path();

  BriselStore(BriselStore&&) noexcept = default;
  BriselStore& operator=(BriselStore&&) noexcept = default;

  base::sqlite::Database& db() { return db_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::optional<std::filesystem::path>& vault() const { return vault_; }

  // Who signs events queued for team scopes; without one such events stay unsigned and
  // a warning says so. A clone shares the authority.
  void set_event_authority(std::shared_ptr<EventAuthority> authority) { event_authority_ = std::move(authority); }
  const std::shared_ptr<EventAuthority>& event_authority() const { return event_authority_; }

  // Cached memory rows and vectors of the hybrid search, rebuilt when the database
  // changes (checked through data_version and this connection's change count).
  std::shared_ptr<SearchSnapshot>& search_snapshot() { return snapshot_; }
  // The hybrid search's full-text scoring function registered on this connection (the
  // connection owns and frees it), or null before the first full-text search.
  FtsRankHook*& fts_rank_hook() { return fts_rank_hook_; }

  Result<bool> table_exists(std::string_view name);
  Result<int64_t> schema_version();

  // Memory writes: each runs in one immediate transaction with its event; returns the
  // entry's row id. Remembering the same text with the same tags writes nothing.
  Result<int64_t> remember_user(std::string_view user_id, std::string_view content,
                                const std::vector<std::string>& tags, std::string_view origin_device);
  Result<int64_t> remember_project(std::string_view repo, std::string_view content,
                                   const std::vector<std::string>& tags, std::string_view origin_device);
  Result<int64_t> remember_global(std::string_view topic, std::string_view content,
                                  const std::vector<std::string>& tags, std::string_view origin_device);
  // The shared core, run inside the caller's transaction.
  Result<int64_t> write_memory_in_tx(std::string_view uri, std::string_view content,
                                     const std::vector<std::string>& tags, std::string_view origin_device,
                                     bool force);
  // {"memories":[...],"next_id":...} as JSON text.
  Result<std::string> list_memories(std::string_view target, int64_t after_id, int64_t limit);
  // Every operation or none. Returns the number applied.
  Result<int64_t> batch_mutate_memories(const std::vector<MemoryMutation>& operations,
                                        std::string_view origin_device);
  // One replace or remove inside the caller's transaction.
  Result<void> mutate_memory_id_in_tx(std::string_view uri, int64_t id,
                                      const std::optional<std::string>& replacement,
                                      std::string_view origin_device);

  // Records one change as an events row (no transaction of its own); returns the row.
  Result<int64_t> record_event(std::string_view uri, std::string_view action, std::string_view payload,
                               std::string_view origin_device);

  Result<std::vector<MemoryRow>> get_user_memories(std::string_view user_id);
  Result<std::vector<MemoryRow>> get_project_memories(std::string_view repo);
  Result<std::vector<MemoryRow>> get_global_memories(const std::optional<std::string>& topic);

  // Vault notes: the row is the record; the markdown mirror under the vault follows it.
  // A category or slug of "." or ".." is refused so no note can be written outside.
  Result<int64_t> save_note(std::string_view category, std::string_view slug, std::string_view title,
                            std::string_view content_md, std::string_view frontmatter_json,
                            std::string_view origin_device);
  Result<std::optional<VaultNote>> get_note(std::string_view category, std::string_view slug);
  Result<std::vector<VaultNote>> list_notes(const std::optional<std::string>& category);
  Result<void> mirror_note_file(const VaultNote& note);

  // Team messages of one channel; sending records a "team_send" event.
  Result<int64_t> send_team_message(std::string_view scope, std::string_view channel, std::string_view sender,
                                    std::string_view content, std::string_view origin_device);
  Result<std::vector<TeamMessage>> get_team_messages(std::string_view team, std::string_view channel, int64_t limit);
  // The explicit scope, or the single team of this device's shared grants.
  Result<std::string> team_scope(const std::optional<std::string>& explicit_scope);

  // Legacy skill rows; a skill that moved into a package is refused (SKILL_MIGRATED).
  Result<int64_t> save_skill_extended(std::string_view name, std::string_view description, std::string_view scope,
                                      std::string_view project, std::string_view when_to_use,
                                      const std::vector<std::string>& required_capabilities,
                                      const std::vector<std::string>& procedure_steps,
                                      const std::vector<std::string>& pitfalls,
                                      const std::vector<std::string>& verification_steps,
                                      std::string_view origin_device);
  Result<bool> delete_skill(std::string_view name, std::string_view origin_device);
  Result<std::optional<SkillRecord>> get_skill(std::string_view name);
  Result<std::vector<SkillRecord>> list_skills();

  // Reads what a brisel:// URI names: memories of a collection, a legacy skill, a vault
  // note or the latest 50 messages of a team channel (scope from BRISEL_TEAM_SCOPE or
  // the shared grants).
  Result<RecallResult> recall(std::string_view uri);

  // Pi session journals.
  Result<int64_t> index_session_file(const std::filesystem::path& file,
                                     const std::optional<std::string>& project);
  Result<std::vector<SessionSearchHit>> search_sessions(std::string_view query,
                                                        const std::optional<std::string>& project,
                                                        const std::optional<std::string>& role,
                                                        int64_t limit, size_t snippet_len);

  // Imports an older installation: the legacy native store under $HOME/.brisel, the
  // source folder's sessions.db, USER.md, MEMORY.md and skills/, then each project
  // folder's MEMORY.md and skills/. Missing inputs are skipped; the first error ends
  // the import and keeps what earlier steps committed.
  Result<ImportReport> import_ostrel(const std::filesystem::path& source_dir,
                                     const std::optional<std::filesystem::path>& projects_dir, bool verbose);
  // Copies a legacy native store's rows (never overwriting) and vault markdown files.
  Result<ImportReport> merge_native_store(const std::filesystem::path& legacy_db,
                                          const std::optional<std::filesystem::path>& legacy_vault, bool verbose);
  // kind "user" (key = user id), "global" (key "global") or "project" (key = repo).
  Result<void> import_markdown_memories(const std::filesystem::path& file, std::string_view kind,
                                        std::string_view key, ImportReport& report);
  // scope "global" (empty project) or "project".
  Result<void> import_skills_from_dir(const std::filesystem::path& dir, std::string_view scope,
                                      std::string_view project, ImportReport& report);
  // The memories and transcripts of a legacy sessions.db.
  Result<void> import_from_legacy_sqlite(const std::filesystem::path& sessions_db, ImportReport& report);

 private:
  BriselStore(base::sqlite::Database db, std::optional<std::filesystem::path> path,
              std::optional<std::filesystem::path> vault)
      : db_(std::move(db)), path_(std::move(path)), vault_(std::move(vault)) {}
  Result<int64_t> remember(std::string uri, std::string_view content, const std::vector<std::string>& tags,
                           std::string_view origin_device);
  Result<void> mark_sleep(std::string_view uri, std::string_view action, std::string_view payload,
                          std::string_view origin_device, int64_t event_row);

  base::sqlite::Database db_;
  std::optional<std::filesystem::path> path_;
  std::optional<std::filesystem::path> vault_;
  std::shared_ptr<SearchSnapshot> snapshot_;
  FtsRankHook* fts_rank_hook_ = nullptr;
  std::shared_ptr<EventAuthority> event_authority_;
};

// Lowercase hex SHA-256 of "uri:action:payload:timestamp:origin_device".
std::string compute_event_id(std::string_view uri, std::string_view action, std::string_view payload,
                             int64_t timestamp, std::string_view origin_device);

// After a committed memory write: when the store already holds vectors and the local
// embedder answers, embeds the text and stores its vector. Never fails the write.
void refresh_memory_vector(BriselStore& store, std::string_view content);

// Signs a just-recorded event for each team scope it is queued for, when this device
// holds a shared binding, through the store's event authority; `timestamp` is the
// event's (microseconds for a versioned event). Never fails the event; unexpected
// problems are warned about on standard error.
void sign_local_event(BriselStore& store, std::string_view event_id, int64_t event_row, int64_t timestamp);

// Brings an opened connection to the current schema (settings, versions 1 to 16).
Result<void> run_migrations(base::sqlite::Database& db);

// Reads the schema version ("SELECT COALESCE(MAX(version),0) FROM schema_migrations").
Result<int64_t> read_schema_version(base::sqlite::Database& db);

}  // namespace brisel::store
