#include "bridge/catalog.hpp"

#include "base/process.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <semaphore>
#include <sstream>

namespace bridge {

namespace fs = std::filesystem;

namespace {

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? h : "/tmp";
}
std::string codex_dir() {
  const char* c = std::getenv("CODEX_HOME");
  return c && *c ? c : home_dir() + "/.codex";
}
bool env_set_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && !trim(v).empty();
}

uint64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

std::optional<json::value> read_json_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_json(ss.str());
}

std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view l = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string capitalize(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

std::string strip_ansi(std::string_view s) {
  static const std::regex ansi("\x1b\\[[0-9;]*[A-Za-z]");
  return std::regex_replace(std::string(s), ansi, "");
}

std::string file_stamp(const std::string& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  std::string p = ec ? path : c.string();
  return utf8_lossy(p) + ":" + std::to_string(mtime_ns(p));
}

std::optional<CliProbeOutput> run_cli_probe(const std::string& backend, const std::string& program,
                                            const std::vector<std::string>& args, int timeout_seconds) {
  base::process::Options opt;
  opt.argv.push_back(program);
  opt.argv.insert(opt.argv.end(), args.begin(), args.end());
  opt.stdin_mode = base::process::Stdio::null;
  opt.env_unset = {"BRIDGE_AUTH_TOKEN"};
  if (backend == "claude") {
    opt.env_unset.push_back("CLAUDECODE");
    opt.env_unset.push_back("CLAUDE_CODE_ENTRYPOINT");
  }
  static std::counting_semaphore<kProbeLimit> running(kProbeLimit);
  running.acquire();
  auto r = base::process::run(opt, std::chrono::seconds(timeout_seconds));
  running.release();
  if (!r) return std::nullopt;
  return CliProbeOutput{utf8_lossy(r->out), r->status.signal ? -1 : r->status.code, utf8_lossy(r->err)};
}

void push_model(std::vector<CliModelEntry>& list, std::set<std::string>& ids, std::string_view raw,
                std::optional<std::string> display, std::optional<uint64_t> context) {
  std::string id(trim(raw));
  if (id.empty() || ids.count(id)) return;
  ids.insert(id);
  list.push_back({id, display.value_or(id), context && *context ? *context : 272000, true});
}

void push_claude_model(std::vector<CliModelEntry>& list, std::set<std::string>& ids, std::string_view raw,
                       std::optional<std::string> display) {
  std::string id(trim(raw));
  if (id.empty() || ids.count(id)) return;
  ids.insert(id);
  std::string lower = ascii_lower(id);
  CliModelEntry e{id, "", contains(lower, "[1m]") ? 1000000u : 200000u, !contains(lower, "haiku-3")};
  if (display) {
    e.display_name = *display;
  } else {
    std::string base = lower.substr(0, lower.find('['));
    if (base == "opus" || base == "sonnet" || base == "haiku" || base == "fable") {
      e.display_name = "Claude " + capitalize(base) + " (latest)";
    } else {
      static const std::regex date("-\\d{8}$");
      std::string core = std::regex_replace(id.substr(0, id.find('[')), date, "");
      static const std::regex shape("^claude-([a-z]+)-([0-9][0-9-]*)$");
      std::smatch m;
      if (std::regex_match(core, m, shape)) {
        std::string version = m[2].str();
        for (auto& c : version)
          if (c == '-') c = '.';
        e.display_name = "Claude " + capitalize(m[1].str()) + " " + version + (contains(lower, "[1m]") ? " (1M)" : "");
      } else {
        e.display_name = id;
      }
    }
  }
  list.push_back(std::move(e));
}

std::pair<std::vector<uint64_t>, uint64_t> model_version_key(std::string_view id) {
  std::vector<uint64_t> parts;
  std::optional<uint64_t> tie;
  size_t i = 0;
  while (i < id.size()) {
    if (id[i] < '0' || id[i] > '9') {
      ++i;
      continue;
    }
    uint64_t n = 0;
    bool big = false;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') {
      if (n > 100000000000ull) big = true;
      n = n * 10 + static_cast<uint64_t>(id[i] - '0');
      ++i;
    }
    if (!big && n <= 9999)
      parts.push_back(n);
    else if (!tie)
      tie = big ? ~0ull : n;
  }
  return {parts, tie.value_or(99999999)};
}

std::string CliModelCatalog::catalog_fingerprint() {
  std::string fp = file_stamp(program_);
  std::vector<std::string> files;
  if (backend_ == "codex")
    files = {codex_dir() + "/models_cache.json", codex_dir() + "/config.toml", codex_dir() + "/auth.json"};
  else if (backend_ == "claude")
    files = {home_dir() + "/.claude.json", home_dir() + "/.claude/settings.json"};
  else if (backend_ == "cursor")
    files = {home_dir() + "/.cursor/cli-config.json", home_dir() + "/.cursor/mcp.json"};
  for (const auto& f : files) fp += ":" + std::to_string(mtime_ns(f));
  return fp;
}

std::vector<CliModelEntry> CliModelCatalog::list_backend_models() {
  std::vector<CliModelEntry> list;
  std::set<std::string> ids;
  if (backend_ == "codex") {
    if (auto v = read_json_file(codex_dir() + "/models_cache.json")) {
      if (auto* models = get_member(*v, "models"); models && models->is_array()) {
        bool any_list = false;
        for (const auto& m : models->get_array()) any_list = any_list || get_string(m, "visibility") == std::optional<std::string>("list");
        for (const auto& m : models->get_array()) {
          if (!m.is_object()) continue;
          auto vis = get_string(m, "visibility");
          if (any_list && vis != std::optional<std::string>("list")) continue;
          if (vis == std::optional<std::string>("hide")) continue;
          auto id = get_string(m, "slug");
          if (!get_member(m, "slug")) id = get_string(m, "id");
          if (!id || trim(*id).empty()) continue;
          std::optional<std::string> display;
          if (auto d = get_string(m, "display_name"); d && !trim(*d).empty()) display = std::string(trim(*d));
          push_model(list, ids, *id, display, get_uint(m, "context_window"));
        }
      }
    }
    std::ifstream cfg(codex_dir() + "/config.toml");
    static const std::regex model_line(R"(^model\s*=\s*["']([^"']+)["'])");
    for (std::string line; std::getline(cfg, line);) {
      std::string t(trim(line));
      if (starts_with(t, "[")) break;
      std::smatch m;
      if (std::regex_search(t, m, model_line)) {
        push_model(list, ids, m[1].str());
        break;
      }
    }
    if (list.empty()) push_model(list, ids, "default", std::string("Codex (default)"));
    return list;
  }
  if (backend_ == "claude") {
    if (auto v = read_json_file(home_dir() + "/.claude.json"); v && v->is_object()) {
      if (auto* opts = get_member(*v, "additionalModelOptionsCache"); opts && opts->is_array())
        for (const auto& o : opts->get_array()) {
          auto value = get_string(o, "value");
          if (!value || trim(*value).empty()) continue;
          std::string label(trim(get_string(o, "label").value_or("")));
          std::string desc(trim(get_string(o, "description").value_or("")));
          std::string display = label;
          if (auto dot = desc.find("\xC2\xB7"); dot != std::string::npos && !trim(desc.substr(0, dot)).empty())
            display = std::string(trim(desc.substr(0, dot)));
          push_claude_model(list, ids, *value, display.empty() ? std::nullopt : std::optional<std::string>(display));
        }
      if (auto* costs = get_member(*v, "additionalModelCostsCache"); costs && costs->is_object()) {
        std::map<std::string, std::vector<std::string>> families;
        for (const auto& kv : costs->get_object()) {
          std::string k(kv.key());
          if (k.size() <= 6 || !starts_with(k, "claude-")) continue;
          auto rest = k.substr(7);
          std::string fam = ascii_lower(rest.substr(0, rest.find('-')));
          families[fam.empty() ? "other" : fam].push_back(k);
        }
        for (const char* fam : {"fable", "opus", "sonnet", "haiku"}) {
          auto& idsf = families[fam];
          if (idsf.empty()) continue;
          std::sort(idsf.begin(), idsf.end(),
                    [](const std::string& a, const std::string& b) { return model_version_key(a) < model_version_key(b); });
          if (ids.count(idsf.back() + "[1m]")) continue;
          push_claude_model(list, ids, idsf.back());
        }
      }
    }
    if (auto s = read_json_file(home_dir() + "/.claude/settings.json")) {
      if (auto model = get_string(*s, "model"); model && !trim(*model).empty()) {
        std::string m = ascii_lower(trim(*model));
        bool listed = false;
        for (const auto& e : list) {
          auto l = ascii_lower(e.id);
          listed = listed || l == m || contains(l, "-" + m + "-");
        }
        if (!listed) push_claude_model(list, ids, trim(*model));
      }
    }
    if (list.empty())
      for (const char* a : {"opus", "sonnet", "haiku"}) push_claude_model(list, ids, a);
    return list;
  }
  if (backend_ == "cursor") {
    auto r = run_cli_probe(backend_, program_, {"--list-models"}, 30);
    if (!r) return list;
    std::string out = strip_ansi(r->out), err = strip_ansi(r->err);
    std::string lower = ascii_lower(out + "\n" + err);
    if (contains(lower, "not logged in") || contains(lower, "authentication required")) return list;
    auto t = trim(out);
    if (starts_with(t, "[") || starts_with(t, "{")) {
      if (auto v = parse_json(t)) {
        const json::value* items = v->is_array() ? &*v : nullptr;
        if (!items) items = get_member(*v, "models");
        if (!items || !items->is_array()) items = get_member(*v, "data");
        if (items && items->is_array())
          for (const auto& it : items->get_array()) {
            std::string id, display;
            if (it.is_string()) {
              id = std::string(trim(it.get_string()));
            } else if (it.is_object()) {
              for (const char* k : {"id", "model", "name"})
                if (auto* m = get_member(it, k)) {
                  if (m->is_string()) id = std::string(trim(m->get_string()));
                  break;
                }
              for (const char* k : {"displayName", "label", "name"})
                if (auto* m = get_member(it, k)) {
                  if (m->is_string()) display = std::string(trim(m->get_string()));
                  break;
                }
            }
            if (id.empty() || ids.count(id)) continue;
            ids.insert(id);
            list.push_back({id, display.empty() ? id : display, 200000, std::nullopt});
          }
        if (!list.empty()) return list;
      }
    }
    static const std::regex id_ok("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$");
    static const std::regex marker(R"(\s*\((current|default)\)\s*)", std::regex::icase);
    for (const auto& raw : lines_of(out)) {
      std::string l(trim(raw));
      std::string ll = ascii_lower(l);
      if (l.empty() || starts_with(ll, "available models") || starts_with(ll, "tip:") || starts_with(ll, "note:") ||
          starts_with(ll, "loading") || starts_with(ll, "fetching"))
        continue;
      std::string idp, rest;
      if (auto tab = l.find('\t'); tab != std::string::npos) {
        idp = l.substr(0, tab), rest = l.substr(tab + 1);
      } else if (auto dash = l.find(" - "); dash != std::string::npos) {
        idp = l.substr(0, dash), rest = l.substr(dash + 3);
      } else {
        std::istringstream ws(l);
        ws >> idp;
        for (std::string w; ws >> w;) rest += (rest.empty() ? "" : " ") + w;
      }
      size_t b = 0;
      while (b < idp.size()) {
        if (idp[b] == ' ' || idp[b] == '*' || idp[b] == '-' || idp[b] == '>') {
          ++b;
        } else if (idp.compare(b, 3, "\xE2\x80\xA2") == 0) {
          b += 3;
        } else {
          break;
        }
      }
      std::string id(trim(idp.substr(b)));
      if (id.empty() || contains(id, " ") || !std::regex_match(id, id_ok) || ids.count(id)) continue;
      ids.insert(id);
      std::string display(trim(std::regex_replace(rest, marker, " ")));
      list.push_back({id, display.empty() ? id : display, 200000, true});
    }
    return list;
  }
  auto r = run_cli_probe(backend_, program_, {"models"}, 30);
  if (!r || r->exit_code != 0) return list;
  for (const auto& raw : lines_of(r->out)) {
    std::string l(trim(strip_ansi(raw)));
    if (l.empty() || starts_with(ascii_lower(l), "fetching")) continue;
    auto tab = l.find('\t');
    std::string id(trim(l.substr(0, tab)));
    if (id.empty() || contains(id, " ")) continue;
    std::string display = tab == std::string::npos ? "" : std::string(trim(l.substr(tab + 1, l.find('\t', tab + 1) - tab - 1)));
    list.push_back({id, display.empty() ? id : display, 1000000, std::nullopt});
  }
  return list;
}

std::vector<CliModelEntry> CliModelCatalog::cached_model_list(bool force) {
  double now = now_unix_secs();
  std::string fp = catalog_fingerprint();
  {
    std::lock_guard lock(mu_);
    if (!force && !list_.empty() && now - fetched_at_ < 300.0 && fp == list_fp_) return list_;
  }
  auto fresh = list_backend_models();
  std::lock_guard lock(mu_);
  if (!force && fresh.empty()) return list_;
  list_ = fresh;
  list_fp_ = fp;
  fetched_at_ = now;
  return list_;
}

bool CliModelCatalog::probe_authenticated(bool force) {
  double now = now_unix_secs();
  std::string fp = catalog_fingerprint();
  {
    std::lock_guard lock(mu_);
    if (!force && checked_at_ > 0 && now - checked_at_ < 60 && fp == list_fp_) return signed_in_;
  }
  bool ok = false;
  auto text_of = [](const CliProbeOutput& r) { return strip_ansi(r.out + "\n" + r.err); };
  if (backend_ == "codex") {
    if (env_set_nonempty("OPENAI_API_KEY")) {
      ok = true;
    } else if (auto r = run_cli_probe(backend_, program_, {"login", "status"}, 30)) {
      auto t = ascii_lower(text_of(*r));
      ok = (r->exit_code == 0 || contains(t, "logged in")) && !contains(t, "not logged in");
    } else {
      std::error_code ec;
      auto p = codex_dir() + "/auth.json";
      ok = fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 10;
    }
  } else if (backend_ == "claude") {
    if (env_set_nonempty("ANTHROPIC_API_KEY")) {
      ok = true;
    } else if (auto r = run_cli_probe(backend_, program_, {"auth", "status"}, 30)) {
      std::string t = text_of(*r);
      auto a = t.find('{'), b = t.rfind('}');
      std::optional<bool> decided;
      if (a != std::string::npos && b != std::string::npos && b > a)
        if (auto v = parse_json(t.substr(a, b - a + 1)))
          if (auto* li = get_member(*v, "loggedIn"); li && li->is_bool()) decided = li->get_bool();
      if (decided) {
        ok = *decided;
      } else {
        auto l = ascii_lower(t);
        if (contains(l, "\"loggedin\":true") || contains(l, "\"loggedin\": true"))
          ok = true;
        else
          ok = r->exit_code == 0 && !contains(l, "not logged in");
      }
    }
  } else if (backend_ == "cursor") {
    if (cached_model_list(false).empty()) {
      ok = false;
    } else if (env_set_nonempty("CURSOR_API_KEY")) {
      ok = true;
    } else if (auto r = run_cli_probe(backend_, program_, {"status"}, 15)) {
      auto l = ascii_lower(text_of(*r));
      ok = !(contains(l, "not logged in") || contains(l, "unauthenticated")) && !contains(l, "login required");
    } else {
      ok = true;
    }
  } else {
    ok = !cached_model_list(false).empty();
  }
  std::lock_guard lock(mu_);
  signed_in_ = ok;
  checked_at_ = now;
  return ok;
}

json::array CliModelCatalog::build_model_records(bool force) {
  auto list = cached_model_list(force);
  auto created = static_cast<int64_t>(now_unix_secs());
  std::string owner = backend_ == "claude"   ? "claude-code"
                      : backend_ == "codex"  ? "openai-codex"
                      : backend_ == "cursor" ? "cursor-agent"
                                             : "google-antigravity";
  uint64_t fallback = backend_ == "codex" ? 272000 : backend_ == "claude" || backend_ == "cursor" ? 200000 : 1000000;
  json::array out;
  for (const auto& e : list) {
    json::object o{{"id", e.id},
                   {"object", "model"},
                   {"created", created},
                   {"owned_by", owner},
                   {"display_name", e.display_name.empty() ? e.id : e.display_name},
                   {"context_window", e.context_window ? e.context_window : fallback}};
    if (e.reasoning) o["reasoning"] = *e.reasoning;
    out.push_back(std::move(o));
  }
  return out;
}

std::string codex_tool_catalog(const std::string& program) {
  static std::mutex mu;
  static std::string cached_stamp, cached;
  std::string stamp = file_stamp(program);
  {
    std::lock_guard lock(mu);
    if (!cached_stamp.empty() && cached_stamp == stamp) return cached;
  }
  std::string text;
  if (auto r = run_cli_probe("codex", program, {"debug", "models", "--bundled"}, 30); r && r->exit_code == 0) {
    auto catalog = parse_json(trim(r->out));
    json::value* models = catalog && catalog->is_object() ? catalog->as_object().if_contains("models") : nullptr;
    if (models && models->is_array()) {
      for (auto& m : models->as_array()) {
        if (!m.is_object()) continue;
        m.as_object()["supports_search_tool"] = false;
        m.as_object()["apply_patch_tool_type"] = nullptr;
      }
      text = json_text(*catalog);
    }
  }
  if (text.empty()) std::fprintf(stderr, "[bridge] %s printed no model catalog; its tool search stays on\n", program.c_str());
  std::lock_guard lock(mu);
  cached_stamp = stamp;
  cached = text;
  return text;
}

std::string CliModelCatalog::cli_version() {
  std::string stamp = file_stamp(program_);
  {
    std::lock_guard lock(mu_);
    if (!version_stamp_.empty() && version_stamp_ == stamp) return version_;
  }
  std::string version = "unknown";
  if (auto r = run_cli_probe(backend_, program_, {"--version"}, 15)) {
    std::string text(trim(r->out).empty() ? trim(r->err) : trim(r->out));
    for (const auto& l : lines_of(strip_ansi(text))) {
      auto t = trim(l);
      if (!t.empty() && !starts_with(t, "WARNING:")) {
        version = std::string(t);
        break;
      }
    }
  }
  std::lock_guard lock(mu_);
  version_stamp_ = stamp;
  version_ = version;
  return version;
}

std::pair<std::optional<std::string>, std::optional<std::string>> resolve_model_and_effort(
    const std::string& backend, const std::string& default_model, CliModelCatalog& catalog, std::string_view raw_model,
    const std::optional<std::string>& effort) {
  std::vector<std::string> c;
  for (const auto& e : catalog.cached_model_list(false)) c.push_back(e.id);
  std::string m(trim(raw_model));
  bool default_like = m.empty() || m == "auto" || m == "default";
  using Opt = std::optional<std::string>;
  if (backend == "codex") {
    Opt e = effort && *effort == "max" ? Opt("xhigh") : effort;
    if (!default_like) return {m, e};
    if (!default_model.empty()) return {default_model, e};
    if (!c.empty() && c[0] != "default") return {c[0], e};
    return {std::nullopt, e};
  }
  if (backend == "claude" || backend == "cursor") {
    if (!default_like) return {m, effort};
    if (!default_model.empty()) return {default_model, effort};
    if (!c.empty()) return {c[0], effort};
    return {backend == "claude" ? Opt("sonnet") : std::nullopt, effort};
  }
  std::string b = m;
  if (default_like || m == "kestrum-agy") b = !default_model.empty() ? default_model : !c.empty() ? c[0] : "";
  if (c.empty()) return {b.empty() ? std::nullopt : Opt(b), effort};
  std::set<std::string> s(c.begin(), c.end());
  auto found = [&](const std::string& x) { return s.count(x) > 0; };
  if (found(b)) return {b, std::nullopt};
  if (effort && found(b + "-" + *effort)) return {b + "-" + *effort, std::nullopt};
  for (const char* l : {"high", "xhigh", "medium", "low"})
    if (found(b + "-" + l)) return {b + "-" + l, std::nullopt};
  for (const char* suf : {"low", "medium", "high", "xhigh", "max"}) {
    std::string end = std::string("-") + suf;
    if (b.size() <= end.size() || b.compare(b.size() - end.size(), end.size(), end) != 0) continue;
    std::string r = b.substr(0, b.size() - end.size());
    if (effort && found(r + "-" + *effort)) return {r + "-" + *effort, std::nullopt};
    if (found(r)) return {r, effort};
    for (const char* l : {"high", "xhigh", "medium", "low"})
      if (found(r + "-" + l)) return {r + "-" + l, std::nullopt};
  }
  if (!default_model.empty() && found(default_model)) return {default_model, std::nullopt};
  return {b, effort};
}

}  // namespace bridge
