#include "runtime/rt_helpers.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace velinto_rt {

namespace fs = std::filesystem;

RtError slug_required_with_peer() { return rt_error("invalid_params", "slug is required with peer"); }

std::string dash_separators(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c == ':' || c == '.') c = '-';
  return out;
}

std::string strip_dashes(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-') out.push_back(c);
  return out;
}

std::optional<json::value> json_lane(const json::object& obj) {
  if (const auto* v = member(obj, "lane")) return *v;
  return std::nullopt;
}

bool any_id_outside(const std::vector<std::string>& ids, const std::vector<std::string>& list) {
  for (const auto& id : ids)
    if (std::find(list.begin(), list.end(), id) == list.end()) return true;
  return false;
}

namespace {
// What makes two monitor records "the same monitor".
std::string monitor_description(const json::object& r) {
  json::object d;
  for (const char* k : {"type", "command", "path", "cwd"}) d[k] = member(r, k) ? *member(r, k) : json::value(nullptr);
  return compact(d);
}
}  // namespace

std::optional<MonitorEntry> find_live_monitor(const std::vector<MonitorEntry>& entries,
                                              const json::object& requested) {
  static const char* kFinal[] = {"lost", "exited", "failed", "stopped", "expired", "suspended"};
  std::string want = monitor_description(requested);
  for (const auto& e : entries) {
    std::string state = text_or(member(e.record, "state"));
    if (std::any_of(std::begin(kFinal), std::end(kFinal), [&](const char* s) { return state == s; })) continue;
    if (monitor_description(e.record) != want) continue;
    if (!supervisor_running(e.dir)) continue;
    return e;
  }
  return std::nullopt;
}

std::optional<json::value> find_skill_entry(const json::array& entries, std::string_view name) {
  for (const auto& e : entries) {
    const json::value* skill = member(e, "skill");
    const json::value& s = (skill && skill->is_object()) ? *skill : e;
    std::string uri = text_or(member(s, "uri"));
    std::string suffix = "/" + std::string(name);
    bool uri_match = uri.size() >= suffix.size() && uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) == 0;
    if ((as_string(member(s, "slug")) == std::string(name)) || (as_string(member(s, "name")) == std::string(name)) || uri_match)
      return s;
  }
  return std::nullopt;
}

bool plugin_enabled(const json::array& list, std::string_view name) {
  for (const auto& e : list) {
    const auto* enabled = member(e, "enabled");
    if (text_or(member(e, "pluginId")) == name && is_true(member(e, "installed")) &&
        !(enabled && enabled->is_bool() && !enabled->get_bool()))
      return true;
  }
  return false;
}

bool extension_enabled(const json::array& list, std::string_view name) {
  for (const auto& e : list) {
    const auto* enabled = member(e, "enabled");
    const auto* errors = member(e, "errors");
    bool has_errors = errors && errors->is_array() && !errors->get_array().empty();
    if (text_or(member(e, "id")) == name && !(enabled && enabled->is_bool() && !enabled->get_bool()) && !has_errors)
      return true;
  }
  return false;
}

std::optional<fs::path> find_cursor_agent_dir(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (fs::is_regular_file(it->path() / "cursor-agent", ec)) return it->path();
  return std::nullopt;
}

namespace {
std::optional<fs::path> find_by_suffix(const fs::path& dir, const std::string& suffix) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return it->path();
  }
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> find_transcript_by_id(const fs::path& dir, std::string_view id) {
  return find_by_suffix(dir, std::string(id) + ".jsonl");
}

std::optional<fs::path> find_transcript_by_dashed_id(const fs::path& dir, std::string_view id) {
  return find_by_suffix(dir, "-" + std::string(id) + ".jsonl");
}

json::object error_object(const RtError& e) {
  json::object o;
  o["error"] = error_text(e);
  return o;
}

struct CompiledPatterns::Impl {
  std::vector<std::unique_ptr<re2::RE2>> patterns;
};

CompiledPatterns::CompiledPatterns(const json::array& list) : impl_(std::make_unique<Impl>()) {
  re2::RE2::Options quiet;
  quiet.set_log_errors(false);
  quiet.set_case_sensitive(false);
  quiet.set_max_mem(1 << 20);
  for (const auto& p : list) {
    if (!p.is_string()) continue;
    std::string text(p.get_string());
    auto re = std::make_unique<re2::RE2>(text, quiet);
    if (!re->ok()) re = std::make_unique<re2::RE2>(re2::RE2::QuoteMeta(text), quiet);
    impl_->patterns.push_back(std::move(re));
  }
}

CompiledPatterns::~CompiledPatterns() = default;

std::size_t CompiledPatterns::size() const { return impl_->patterns.size(); }

std::optional<std::size_t> CompiledPatterns::first_match(std::string_view text) const {
  for (std::size_t i = 0; i < impl_->patterns.size(); ++i)
    if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->patterns[i])) return i;
  return std::nullopt;
}

bool nonblank_member(const json::object& obj, std::string_view name) {
  return is_nonblank_string(member(obj, name));
}

}  // namespace velinto_rt
