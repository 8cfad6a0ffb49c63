// Pi session journals: indexing their user and assistant messages into
// session_messages, and searching them with snippets around the match.
#include "engine/store/session_search.hpp"
#include "engine/store/ascii_lower.hpp"

#include "base/time.hpp"
#include "engine/store/json_text.hpp"
#include "engine/store/store.hpp"

#include <boost/json.hpp>

#include <fstream>

namespace brisel::store {

namespace json = boost::json;

namespace {
// Moves a byte offset back to the start of the UTF-8 character it falls in.
size_t char_boundary(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::string message_text(const json::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content.as_array()) {
    if (!part.is_object()) continue;
    const auto& o = part.as_object();
    auto* type = o.if_contains("type");
    auto* text = o.if_contains("text");
    if (!type || !type->is_string() || type->as_string() != "text" || !text || !text->is_string()) continue;
    if (!first) out += ' ';
    out += text->as_string();
    first = false;
  }
  return out;
}

int64_t message_time(const json::object& line, const json::object& message) {
  if (auto* t = message.if_contains("timestamp")) {
    if (t->is_int64() && t->as_int64() >= 0) return t->as_int64();
    if (t->is_uint64() && t->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(t->as_uint64());
  }
  if (auto* t = line.if_contains("timestamp"); t && t->is_string())
    if (auto parsed = base::time::parse_iso8601(std::string_view(t->as_string())))
      return base::time::epoch_ms(*parsed);
  return base::time::now_epoch_ms();
}
}  // namespace

std::string session_snippet(std::string_view content, std::string_view query, size_t limit) {
  if (content.size() <= limit) return std::string(content);
  const std::string hay = ascii_lower(content), needle = ascii_lower(query);
  size_t p = hay.find(needle);
  if (p == std::string::npos) return std::string(content.substr(0, char_boundary(content, limit))) + "...";
  size_t start = p < limit / 4 ? 0 : p - limit / 4;
  size_t end = std::min(content.size(), start + limit);
  start = char_boundary(content, start);
  end = char_boundary(content, end);
  return "..." + std::string(content.substr(start, end - start)) + "...";
}

Result<int64_t> BriselStore::index_session_file(const std::filesystem::path& file,
                                                const std::optional<std::string>& project) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return filesystem_error(file.string() + ": cannot open for reading");
  std::string proj = project ? *project : file.parent_path().filename().string();
  if (proj.empty()) proj = "default";
  std::string session_id;
  // IMMEDIATE: a deferred transaction that reads first fails with "database is locked" when
  // another indexer commits before it writes; taking the write lock up front waits instead.
  auto begin = db_.exec_script("BEGIN IMMEDIATE");
  if (!begin) return database_error(begin.error());
  auto fail = [&](Error e) -> Result<int64_t> {
    (void)db_.exec_script("ROLLBACK");
    return e;
  };
  int64_t turn = 0, inserted = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (trim_view(line).empty()) continue;
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    auto* type = o.if_contains("type");
    if (!type || !type->is_string()) continue;
    if (type->as_string() == "session") {
      if (auto* id = o.if_contains("id"); id && id->is_string()) session_id = std::string(id->as_string());
      continue;
    }
    if (type->as_string() != "message") continue;
    auto* msg = o.if_contains("message");
    if (!msg || !msg->is_object()) continue;
    const auto& m = msg->as_object();
    auto* role = m.if_contains("role");
    if (!role || !role->is_string() || (role->as_string() != "user" && role->as_string() != "assistant")) continue;
    const std::string text = m.if_contains("content") ? message_text(*m.if_contains("content")) : std::string();
    if (trim_view(text).empty()) continue;
    const int64_t ts = message_time(o, m);
    if (session_id.empty()) session_id = file.stem().string();
    auto seen = db_.prepare("SELECT 1 FROM session_messages WHERE session_id = ?1 AND turn_index = ?2 LIMIT 1");
    if (!seen) return fail(database_error(seen.error()));
    (void)seen->bind_all(session_id, turn);
    auto row = seen->step();
    if (!row) return fail(database_error(row.error()));
    if (!*row) {
      auto r = db_.exec("INSERT INTO session_messages (session_id, session_file, project, role, content, turn_index, "
                        "timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        session_id, file.string(), proj, std::string(role->as_string()), text, turn, ts);
      if (!r) return fail(database_error(r.error()));
      ++inserted;
    }
    ++turn;
  }
  if (in.bad()) return fail(filesystem_error(file.string() + ": read failed"));
  if (auto r = db_.exec_script("COMMIT"); !r) return fail(database_error(r.error()));
  return inserted;
}

Result<std::vector<SessionSearchHit>> BriselStore::search_sessions(std::string_view query,
                                                                   const std::optional<std::string>& project,
                                                                   const std::optional<std::string>& role,
                                                                   int64_t limit, size_t snippet_len) {
  // The four filter combinations are four fixed statements; values are always bound.
  const std::string pattern = "%" + std::string(query) + "%";
  Result<base::sqlite::Statement> st = Error{};
  if (project && role)
    st = db_.prepare("SELECT session_id, session_file, project, role, content, timestamp FROM session_messages WHERE "
                     "content LIKE ?1 AND project = ? AND role = ? ORDER BY timestamp DESC LIMIT ?");
  else if (project)
    st = db_.prepare("SELECT session_id, session_file, project, role, content, timestamp FROM session_messages WHERE "
                     "content LIKE ?1 AND project = ? ORDER BY timestamp DESC LIMIT ?");
  else if (role)
    st = db_.prepare("SELECT session_id, session_file, project, role, content, timestamp FROM session_messages WHERE "
                     "content LIKE ?1 AND role = ? ORDER BY timestamp DESC LIMIT ?");
  else
    st = db_.prepare("SELECT session_id, session_file, project, role, content, timestamp FROM session_messages WHERE "
                     "content LIKE ?1 ORDER BY timestamp DESC LIMIT ?");
  if (!st) return database_error(st.error());
  int i = 1;
  (void)st->bind(i++, pattern);
  if (project) (void)st->bind(i++, *project);
  if (role) (void)st->bind(i++, *role);
  (void)st->bind(i++, limit);
  const size_t len = snippet_len == 0 ? 1200 : snippet_len;
  std::vector<SessionSearchHit> hits;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    hits.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                    session_snippet(st->column_text(4), query, len), st->column_int64(5)});
  }
  return hits;
}

}  // namespace brisel::store
