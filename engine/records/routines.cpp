#include "engine/records/routines.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace brisel::records {

std::optional<Session> find_session(std::vector<Session> sessions, std::string_view session_id) {
  for (Session& s : sessions)
    if (s.session_id == session_id) return std::move(s);
  return std::nullopt;
}

std::string lint_rules_text(const std::vector<LintFinding>& findings) {
  if (findings.empty()) return "clean";
  std::string out;
  for (const LintFinding& f : findings) {
    if (!out.empty()) out += ',';
    out += f.rule;
  }
  return out;
}

namespace {

// True when the UTF-8 text holds a letter or digit of any script.
bool has_alphanumeric(std::string_view term) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (size_t i = 0; i < term.size();) {
    unsigned char c = static_cast<unsigned char>(term[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (i + n > term.size()) return false;
    uint32_t cp = n == 1 ? c : (c & (0x7F >> n));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(term[i + k]) & 0x3F);
    if (n == 1 ? std::isalnum(c) != 0 : (utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8))) return true;
    i += n;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> sanitize_search_query(std::string_view query) {
  std::vector<std::string> terms;
  std::string current;
  bool quoted = false;
  auto end_term = [&] {
    std::string_view t = trim(current);
    if (!t.empty()) terms.emplace_back(t);
    current.clear();
  };
  for (char c : query) {
    if (c == '"') {
      end_term();
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      end_term();
    } else {
      current.push_back(c);
    }
  }
  end_term();
  std::string match;
  for (const std::string& t : terms) {
    if (!has_alphanumeric(t)) continue;
    if (!match.empty()) match += " OR ";
    match += '"';
    for (char c : t) match += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += '"';
  }
  if (match.empty()) return base::Error{"INVALID_ARGUMENT", "query contains no keyword terms"};
  return match;
}

Operation keep_operation(int64_t id) {
  Operation op;
  op.op = "keep";
  op.ids = {id};
  return op;
}

}  // namespace brisel::records
