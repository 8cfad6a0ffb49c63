#include "engine/store/mesh_colleagues.hpp"

#include <cctype>
#include <ctime>

namespace brisel::store {

std::optional<std::string> normalize_colleague_email(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size() || text.find('@', at + 1) != std::string_view::npos)
    return std::nullopt;
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
    out.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : ch);
  }
  return out;
}

base::Result<Colleague> set_colleague_state(base::sqlite::Database& db, std::string_view email, bool allow) {
  auto normal = normalize_colleague_email(email);
  if (!normal) {
    std::string shown(email);
    const auto first = shown.find_first_not_of(" \t\r\n");
    shown = first == std::string::npos ? "" : shown.substr(first, shown.find_last_not_of(" \t\r\n") - first + 1);
    return base::Error{"INVALID_ARGUMENT", "not an email address: " + shown};
  }
  Colleague c{*normal, allow ? "allowed" : "denied", static_cast<int64_t>(std::time(nullptr))};
  if (auto r = db.exec("INSERT INTO mesh_colleagues(email, state, updated_at) VALUES(?1, ?2, ?3) "
                       "ON CONFLICT(email) DO UPDATE SET state=excluded.state, updated_at=excluded.updated_at",
                       c.email, c.state, c.updated_at);
      !r)
    return r.error();
  return c;
}

base::Result<bool> colleague_allowed(base::sqlite::Database& db, std::string_view email) {
  auto normal = normalize_colleague_email(email);
  if (!normal) return false;
  auto st = db.prepare("SELECT state FROM mesh_colleagues WHERE email=?1");
  if (!st) return st.error();
  if (auto b = st->bind_all(*normal); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  return *row && st->column_text(0) == "allowed";
}

std::vector<Colleague> list_mesh_colleagues(const std::filesystem::path& db_path) {
  std::vector<Colleague> out;
  base::sqlite::OpenOptions options;
  options.read_only = true;
  options.create = false;
  auto db = base::sqlite::Database::open(db_path, options);
  if (!db) return out;
  auto st = db->prepare("SELECT email, state, updated_at FROM mesh_colleagues ORDER BY email");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(Colleague{st->column_text(0), st->column_text(1), st->column_int64(2)});
  }
  return out;
}

}  // namespace brisel::store
