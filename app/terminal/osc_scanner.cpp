#include "osc_scanner.hpp"

#include "base/utf8.hpp"
#include "engine/records/member_forms.hpp"

#include <boost/json.hpp>

namespace velinto::terminal {
namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

}  // namespace

void PtyOscScanner::feed(const char* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char b = data[i];
    switch (state_) {
      case 0:
        if (b == kEsc) state_ = 1;
        break;
      case 1:
        if (b == ']') {
          oscBytes_.clear();
          state_ = 2;
        } else if (b != kEsc) {
          state_ = 0;
        }
        break;
      case 2:
        if (b == kEsc) {
          state_ = 3;
        } else if (b == kBel) {
          dispatch();
          state_ = 0;
        } else if (oscBytes_.size() >= kMaxPayload) {
          oscBytes_ = std::string();  // a runaway payload gives its memory back
          state_ = 0;
        } else {
          oscBytes_.push_back(b);
        }
        break;
      case 3:
        if (b == ']') {
          oscBytes_.clear();
          state_ = 2;
        } else if (b == '\\') {
          dispatch();
          state_ = 0;
        } else {
          state_ = 0;
        }
        break;
    }
  }
}

void PtyOscScanner::dispatch() {
  if (!base::utf8::is_valid(oscBytes_)) return;
  std::string_view text = oscBytes_;
  if (text.starts_with("7501;")) parseProgramStatus(text.substr(5));
}

void PtyOscScanner::parseProgramStatus(std::string_view text) {
  if (text.starts_with("?")) return;  // a query, not a report
  std::optional<std::string> state, kind, message;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (key == "state") {
      state = std::string(value);
    } else if (key == "kind") {
      kind = std::string(value);
    } else if (key == "msg") {
      auto decoded = brisel::records::base64_decode(value);
      if (decoded && base::utf8::is_valid(*decoded)) message = std::move(*decoded);
    }
  }
  if (state && !state->empty() && onStatus_) onStatus_(PtyProgramStatus{*state, kind, message});
}

namespace json = boost::json;

std::string PtyProgramStatus::toJson() const {
  json::object o;
  o["state"] = state;
  if (kind) o["kind"] = *kind;
  if (message) o["message"] = *message;
  return json::serialize(o);
}

namespace {
std::optional<std::string> optionalString(const json::object& o, const char* key, bool& bad) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return std::string(v->as_string());
}
}  // namespace

std::optional<PtyProgramStatus> PtyProgramStatus::fromJson(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& o = v.as_object();
  bool bad = false;
  auto state = optionalString(o, "state", bad);
  PtyProgramStatus s{state.value_or(""), optionalString(o, "kind", bad), optionalString(o, "message", bad)};
  if (!state || bad) return std::nullopt;
  return s;
}

std::string PtyProgramResume::toJson() const {
  json::object o;
  json::array a;
  for (const auto& arg : argv) a.emplace_back(arg);
  o["argv"] = std::move(a);
  if (cwd) o["cwd"] = *cwd;
  return json::serialize(o);
}

std::optional<PtyProgramResume> PtyProgramResume::fromJson(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& o = v.as_object();
  auto* a = o.if_contains("argv");
  if (!a || !a->is_array()) return std::nullopt;
  PtyProgramResume r;
  for (auto& item : a->as_array()) {
    if (!item.is_string()) return std::nullopt;
    r.argv.emplace_back(item.as_string());
  }
  bool bad = false;
  r.cwd = optionalString(o, "cwd", bad);
  if (bad) return std::nullopt;
  return r;
}

}  // namespace velinto::terminal
