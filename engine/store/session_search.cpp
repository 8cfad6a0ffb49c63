// Pi session journals: indexing their user and assistant messages into
// session_messages, and searching them with snippets around the match.
#include "engine/store/session_search.hpp"
#include "engine/store/ascii_lower.hpp"

#include "base/time.hpp"
#include "engine/store/json_text.hpp"
#include "engine/store/store.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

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

// A session line longer than this is skipped like any other unreadable line, so one huge
// line cannot take the memory with it.
constexpr size_t kMaxSessionLine = 64u << 20;

// Hands each line of a session file to `on_line`, stopping at the first error it returns.
// The file is opened without blocking and must be a regular file: a FIFO would wait for a
// writer for ever and a device such as /dev/zero would never end. Only the bytes present
// at open are read, so a file that keeps growing cannot keep the reader going.
Result<void> for_each_session_line(const std::filesystem::path& file,
                                   const std::function<Result<void>(std::string_view)>& on_line) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return filesystem_error(file.string() + ": cannot open for reading: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return filesystem_error(file.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return filesystem_error(file.string() + ": not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  uint64_t left = static_cast<uint64_t>(st.st_size);
  std::string line;
  bool overlong = false;  // inside a line past the cap: drop bytes until its end
  char buf[1 << 16];
  while (left > 0) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return filesystem_error(file.string() + ": read failed: " + std::strerror(errno));
    if (n == 0) break;  // the file shrank since it was opened
    left -= static_cast<uint64_t>(n);
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end);
      if (!overlong && line.size() + piece.size() <= kMaxSessionLine) line.append(piece);
      else overlong = true;
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!overlong)
        if (auto r = on_line(line); !r) return r;
      line.clear();
      overlong = false;
    }
  }
  if (!overlong && !line.empty()) return on_line(line);
  return {};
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
  std::string proj = project ? *project : file.parent_path().filename().string();
  if (proj.empty()) proj = "default";
  std::string session_id;
  // IMMEDIATE: a deferred transaction that reads first fails with "database is locked" when
  // another indexer commits before it writes; taking the write lock up front waits instead.
  auto begin = db_.exec_script("BEGIN IMMEDIATE");
  if (!begin) return database_error(begin.error());
  int64_t turn = 0, inserted = 0;
  auto index_line = [&](std::string_view line) -> Result<void> {
    if (trim_view(line).empty()) return {};
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) return {};
    const auto& o = v.as_object();
    auto* type = o.if_contains("type");
    if (!type || !type->is_string()) return {};
    if (type->as_string() == "session") {
      if (auto* id = o.if_contains("id"); id && id->is_string()) session_id = std::string(id->as_string());
      return {};
    }
    if (type->as_string() != "message") return {};
    auto* msg = o.if_contains("message");
    if (!msg || !msg->is_object()) return {};
    const auto& m = msg->as_object();
    auto* role = m.if_contains("role");
    if (!role || !role->is_string() || (role->as_string() != "user" && role->as_string() != "assistant")) return {};
    const std::string text = m.if_contains("content") ? message_text(*m.if_contains("content")) : std::string();
    if (trim_view(text).empty()) return {};
    const int64_t ts = message_time(o, m);
    if (session_id.empty()) session_id = file.stem().string();
    auto seen = db_.prepare("SELECT 1 FROM session_messages WHERE session_id = ?1 AND turn_index = ?2 LIMIT 1");
    if (!seen) return database_error(seen.error());
    (void)seen->bind_all(session_id, turn);
    auto row = seen->step();
    if (!row) return database_error(row.error());
    if (!*row) {
      auto r = db_.exec("INSERT INTO session_messages (session_id, session_file, project, role, content, turn_index, "
                        "timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        session_id, file.string(), proj, std::string(role->as_string()), text, turn, ts);
      if (!r) return database_error(r.error());
      ++inserted;
    }
    ++turn;
    return {};
  };
  auto read = for_each_session_line(file, index_line);
  if (read)
    if (auto committed = db_.exec_script("COMMIT"); !committed) read = database_error(committed.error());
  if (!read) {
    (void)db_.exec_script("ROLLBACK");
    return read.error();
  }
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
