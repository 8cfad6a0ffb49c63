// Vault notes with their markdown mirror, and team messages.
#include "engine/store/json_text.hpp"
#include "engine/store/clock.hpp"
#include "engine/store/write_all.hpp"
#include "engine/store/replication.hpp"
#include "engine/store/store.hpp"
#include "engine/vector/primitives.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::store {

namespace json = boost::json;

namespace {
// A name component of the vault: the URI grammar accepts "." and "..", which as folder
// or file names would leave the vault, so they are refused here.
bool safe_vault_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

VaultNote read_note(base::sqlite::Statement& st) {
  return {st.column_int64(0), st.column_text(1), st.column_text(2), st.column_text(3),
          st.column_text(4),  st.column_text(5), st.column_int64(6)};
}
}  // namespace

Result<int64_t> BriselStore::save_note(std::string_view category, std::string_view slug, std::string_view title,
                                       std::string_view content_md, std::string_view frontmatter_json,
                                       std::string_view origin_device) {
  const std::string uri = "brisel://vault/" + std::string(category) + "/" + std::string(slug);
  if (category.empty() || slug.empty() || category.find('/') != std::string_view::npos)
    return not_found_error("URI error: Empty segment in URI path");
  if (!safe_vault_component(category) || !safe_vault_component(slug)) return not_found_error("unsafe vault path");
  json::object payload;
  payload["replication_version"] = 1;
  payload["entity"] = entity_digest(uri, "note");
  payload["content"] = content_md;
  payload["tags"] = json::array();
  payload["title"] = title;
  payload["frontmatter"] = frontmatter_json;
  const std::string payload_text = json::serialize(payload);
  int64_t row = 0;
  {
    auto tx = db_.begin();
    if (!tx) return database_error(tx.error());
    if (auto r = db_.exec("INSERT INTO vault_notes (category, slug, title, content_md, frontmatter_json, updated_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(category, slug) DO UPDATE SET title = "
                          "excluded.title, content_md = excluded.content_md, frontmatter_json = "
                          "excluded.frontmatter_json, updated_at = excluded.updated_at",
                          category, slug, title, content_md, frontmatter_json, now_seconds());
        !r)
      return database_error(r.error());
    row = db_.last_insert_rowid();
    if (auto ev = record_event(uri, "note_write", payload_text, origin_device); !ev) return ev.error();
    if (auto r = tx->commit(); !r) return database_error(r.error());
  }
  auto note = get_note(category, slug);
  if (!note) return note.error();
  if (!*note) return not_found_error(uri);
  if (auto m = mirror_note_file(**note); !m)
    std::fprintf(stderr, "[brisel-memory] note committed; vault mirror failed: %s\n", m.error().message.c_str());
  return row;
}

Result<std::optional<VaultNote>> BriselStore::get_note(std::string_view category, std::string_view slug) {
  auto st = db_.prepare("SELECT id, category, slug, title, content_md, frontmatter_json, updated_at FROM vault_notes "
                        "WHERE category = ?1 AND slug = ?2");
  if (!st) return database_error(st.error());
  (void)st->bind_all(category, slug);
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row) return std::optional<VaultNote>();
  return std::optional<VaultNote>(read_note(*st));
}

Result<std::vector<VaultNote>> BriselStore::list_notes(const std::optional<std::string>& category) {
  auto st = category ? db_.prepare("SELECT id, category, slug, title, content_md, frontmatter_json, updated_at FROM "
                                   "vault_notes WHERE category = ?1 ORDER BY slug ASC")
                     : db_.prepare("SELECT id, category, slug, title, content_md, frontmatter_json, updated_at FROM "
                                   "vault_notes ORDER BY category ASC, slug ASC");
  if (!st) return database_error(st.error());
  if (category) (void)st->bind(1, *category);
  std::vector<VaultNote> notes;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    notes.push_back(read_note(*st));
  }
  return notes;
}

Result<void> BriselStore::mirror_note_file(const VaultNote& note) {
  if (!vault_) return {};
  if (!safe_vault_component(note.category) || !safe_vault_component(note.slug))
    return not_found_error("unsafe vault path");
  const auto folder = *vault_ / note.category;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return not_found_error("vault category is a symlink");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return filesystem_error(ec.message());
  const auto file = folder / (note.slug + ".md");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return filesystem_error(file.string() + ": " + std::strerror(errno));
  const std::string text = "---\ntitle: " + vector::plain_line(note.title, 200) +
                           "\ncategory: " + vector::plain_line(note.category, 200) +
                           "\nslug: " + vector::plain_line(note.slug, 200) + "\n---\n\n" + note.content_md;
  if (auto written = write_all(fd, text, file); !written) return written.error();
  if (::close(fd) != 0) return filesystem_error(file.string() + ": " + std::strerror(errno));
  return {};
}

// ---- team messages ----

Result<std::string> parse_team_scope(std::string_view scope) {
  std::string_view id = scope;
  if (id.size() > 4 && id.substr(0, 5) == "team:") id.remove_prefix(5);
  bool ok = id.size() >= 2 && id.size() <= 64 && id[0] >= 'a' && id[0] <= 'z';
  for (char c : id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!ok)
    return message_error("Invalid team scope " + std::string(scope) +
                         ": expected `kestrum` or `team_<organization uuid>`");
  return std::string(id);
}

Result<int64_t> BriselStore::send_team_message(std::string_view scope, std::string_view channel,
                                               std::string_view sender, std::string_view content,
                                               std::string_view origin_device) {
  auto team = parse_team_scope(scope);
  if (!team) return team.error();
  if (content.size() > 65536)
    return message_error("Team message is " + std::to_string(content.size()) + " bytes; the limit is 65536");
  bool channel_ok = channel.size() <= 128;
  for (size_t i = 0; channel_ok && i < channel.size(); ++i) {
    auto c = static_cast<unsigned char>(channel[i]);
    if (c < 0x20 || c == 0x7F) channel_ok = false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < channel.size() && static_cast<unsigned char>(channel[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(channel[i + 1]) <= 0x9F)
      channel_ok = false;
  }
  if (!channel_ok) return message_error("Team channel names are at most 128 bytes without control characters");
  if (auto r = db_.exec("INSERT INTO team_messages (scope, channel, sender, content, timestamp) VALUES (?1, ?2, ?3, "
                        "?4, ?5)",
                        *team, channel, sender, content, now_seconds());
      !r)
    return database_error(r.error());
  const int64_t row = db_.last_insert_rowid();
  json::object payload;  // keys in alphabetical order
  payload["channel"] = channel;
  payload["content"] = content;
  payload["scope"] = *team;
  payload["sender"] = sender;
  auto ev = record_event("brisel://team/" + std::string(channel), "team_send", json::serialize(payload), origin_device);
  if (!ev) return ev.error();
  return row;
}

Result<std::vector<TeamMessage>> BriselStore::get_team_messages(std::string_view team, std::string_view channel,
                                                                int64_t limit) {
  auto st = db_.prepare("SELECT id, scope, channel, sender, content, timestamp FROM team_messages WHERE scope = ?1 AND "
                        "channel = ?2 ORDER BY timestamp DESC, id DESC LIMIT ?3");
  if (!st) return database_error(st.error());
  (void)st->bind_all(team, channel, limit);
  std::vector<TeamMessage> out;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    out.push_back({st->column_int64(0), st->column_text(1), st->column_text(2), st->column_text(3), st->column_text(4),
                   st->column_int64(5)});
  }
  return out;
}

Result<std::string> BriselStore::team_scope(const std::optional<std::string>& explicit_scope) {
  if (explicit_scope && !explicit_scope->empty()) return parse_team_scope(*explicit_scope);
  auto st = db_.prepare("SELECT substr(scope, 6) FROM skill_shared_grants WHERE scope LIKE 'team:%' AND EXISTS(SELECT "
                        "1 FROM skill_shared_binding) ORDER BY scope");
  if (!st) return database_error(st.error());
  std::vector<std::string> teams;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    teams.push_back(st->column_text(0));
  }
  if (teams.size() == 1) return teams[0];
  if (teams.empty())
    return message_error("No default team scope: the shared identity has no team scope (run `brisel skills "
                         "shared-connect` to bind it). Pass --scope or set BRISEL_TEAM_SCOPE.");
  std::string list;
  for (size_t i = 0; i < teams.size(); ++i) list += (i ? ", " : "") + teams[i];
  return message_error("No default team scope: the shared identity has " + std::to_string(teams.size()) +
                       " team scopes (" + list + "). Pass --scope or set BRISEL_TEAM_SCOPE.");
}

}  // namespace brisel::store
