#include "engine/store/learning_profile.hpp"

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/records/skill_records.hpp"
#include "engine/store/private_fs.hpp"
#include "engine/store/white_space.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <limits>
#include <variant>

namespace brisel::store {

namespace {
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using records::Value;

constexpr std::string_view kProfileInvalid = "PROFILE_INVALID", kIoError = "IO_ERROR",
                           kInvalidArgument = "INVALID_ARGUMENT", kProviderError = "PROVIDER_ERROR",
                           kProviderTransient = "PROVIDER_TRANSIENT";

Error learn_error(std::string_view code, std::string message) { return Error{std::string(code), std::move(message)}; }
Error profile_invalid(std::string message) { return learn_error(kProfileInvalid, std::move(message)); }

// The variable's value trimmed; unset, blank or non-UTF-8 values count as unset.
std::optional<std::string> trimmed_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::utf8::is_valid(value)) return std::nullopt;
  auto text = trim_white_space(value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string trim_slashes_right(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The whole file; failures carry the path and the system's text ("Is a directory", ...).
Result<std::string> read_file_text(const fs::path& path) {
  auto read = read_whole_file(path);
  if (auto* ec = std::get_if<std::error_code>(&read)) return Error{"io", path.string() + ": " + ec->message()};
  return std::move(std::get<std::string>(read));
}

// A URL read as browsers read it (scheme and host lower-cased, dot segments resolved),
// or the parser's reason.
std::variant<boost::urls::url, std::string> parse_url_components(std::string_view text) {
  auto parsed = records::parse_url(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
  auto uri = boost::urls::parse_uri(std::get<records::Url>(parsed).href);
  if (!uri) return uri.error().message();
  return boost::urls::url(*uri);
}

// Drops the members older layouts carried; true when the document changed.
Result<bool> upgrade_legacy_layout(Value& doc, uint64_t schema_version) {
  auto& members = doc.as_object();
  bool changed = false;
  auto remove = [&](std::string_view key) {
    const auto before = members.size();
    std::erase_if(members, [&](const Value::Member& m) { return m.first == key; });
    changed = changed || members.size() != before;
  };
  remove("owner_budget");
  if (const Value* cap = doc.find("max_output_tokens");
      cap && cap->type() == Value::Type::unsigned_integer && cap->as_u64() == 32768)
    remove("max_output_tokens");
  if (schema_version != 2) return changed;
  for (auto key : {"max_model_calls_per_job", "max_calls_per_user_day", "max_calls_per_session"}) remove(key);
  const Value* deadline = doc.find("job_deadline_seconds");
  if (!deadline || deadline->type() != Value::Type::unsigned_integer || deadline->as_u64() == 0)
    return profile_invalid("legacy request timeout must be positive");
  const uint64_t seconds = deadline->as_u64();
  remove("job_deadline_seconds");
  if (doc.find("provider_request_timeout_seconds")) return profile_invalid("mixed legacy/native timeout configuration");
  doc.set("schema_version", Value(uint64_t{3}));
  doc.set("provider_request_timeout_seconds", Value(seconds));
  return true;
}
}  // namespace

using base::Result;

Result<std::string> url_with_path(std::string_view base_url, std::string_view path) {
  auto parsed = parse_url_components(base_url);
  if (auto* reason = std::get_if<std::string>(&parsed)) return profile_invalid(*reason);
  auto& url = std::get<boost::urls::url>(parsed);
  url.set_path(path);
  return std::string(url.buffer());
}

std::string learning_error_text(const base::Error& error) { return error.code + ": " + error.message; }

bool learning_error_transient(const base::Error& error) { return error.code == kProviderTransient; }

std::optional<std::string> flash_model_from_env() {
  if (auto m = trimmed_env("BRISEL_FLASH_MODEL")) return m;
  return trimmed_env("KESTRUM_FLASH_MODEL");
}

std::string default_flash_model() { return flash_model_from_env().value_or(std::string(kDefaultFlashModel)); }

LearningProfile default_learning_profile(bool enabled) {
  LearningProfile p;
  p.schema_version = 3;
  p.enabled = enabled;
  if (enabled) {
    std::string stamp = base::time::iso8601_s(base::time::now());
    stamp.pop_back();  // "Z" written as the numeric zero offset
    p.enabled_at = stamp + "+00:00";
  }
  p.provider_base_url = std::string(kDefaultGatewayBaseUrl);
  p.credential = {"pi_auth", "tolvane"};
  p.model = default_flash_model();
  p.orn = {"kestrum-orn", "/v1/primovane"};
  p.extract_iterations = 3;
  p.provider_request_timeout_seconds = 300;
  return p;
}

Result<void> validate_learning_profile(const LearningProfile& p) {
  if (p.schema_version != 3) return profile_invalid("profile schema_version must be 3");
  if (p.enabled && !p.enabled_at) return profile_invalid("enabled profile requires enabled_at");
  if (p.enabled_at)
    if (auto t = base::time::parse_iso8601(*p.enabled_at); !t) return profile_invalid("enabled_at invalid: " + t.error().message);
  auto parsed = parse_url_components(p.provider_base_url);
  if (auto* reason = std::get_if<std::string>(&parsed)) return profile_invalid("provider URL invalid: " + *reason);
  const auto& url = std::get<boost::urls::url>(parsed);
  if (url.scheme() != "https" || url.encoded_host().empty() || url.has_userinfo() || url.has_query() ||
      url.has_fragment())
    return profile_invalid("provider_base_url must be an HTTPS gateway without credentials/query/fragment");
  if (p.credential.source != "pi_auth" || p.credential.provider != "tolvane")
    return profile_invalid("credential must reference pi_auth tolvane");
  if (trim_white_space(p.model).empty() || p.orn.model != "kestrum-orn" || p.orn.endpoint != "/v1/primovane")
    return profile_invalid("declare extraction route and kestrum-orn /v1/primovane lane");
  if ((p.max_output_tokens && *p.max_output_tokens < 1000) || p.extract_iterations < 1 || p.extract_iterations > 10)
    return profile_invalid("explicit output cap floor 1000; extract_iterations 1..=10");
  if (p.provider_request_timeout_seconds < 1 ||
      p.provider_request_timeout_seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return profile_invalid("provider request timeout must be positive and representable");
  for (const auto& [project, kind] : p.targets) {
    if (!records::check_project_id(project).empty()) return learn_error(kInvalidArgument, "invalid project identifier");
    if (kind != "project") return profile_invalid("targets accepts bound project ids mapped to project only");
  }
  return {};
}

Result<std::optional<LearningProfile>> load_learning_profile(const fs::path& store_dir) {
  const fs::path path = store_dir / "skills" / "learning-profile.json";
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return learn_error(kIoError, ec.message());
  if (!exists) return std::optional<LearningProfile>{};
  auto read = read_file_text(path);
  if (!read) return learn_error(kIoError, "profile read failed: " + read.error().message);
  const std::string text = std::move(*read);

  auto doc = records::decode_text<Value>(text);
  if (!doc) return profile_invalid("profile invalid: " + doc.error().message);
  if (!doc->is_object()) return profile_invalid("profile invalid: expected a JSON object");
  const Value* version = doc->find("schema_version");
  if (!version || version->type() != Value::Type::unsigned_integer) return profile_invalid("profile schema_version missing");
  auto changed = upgrade_legacy_layout(*doc, version->as_u64());
  if (!changed) return changed.error();
  // The untouched text keeps repeated keys visible to the decoder; an upgraded document
  // is decoded from its value.
  auto decoded = *changed ? records::decode_value<LearningProfile>(std::move(*doc))
                          : records::decode_text<LearningProfile>(text);
  if (!decoded) return profile_invalid("profile invalid: " + decoded.error().message);
  LearningProfile profile = std::move(*decoded);

  if (auto env = flash_model_from_env()) {
    profile.model = *env;
  } else if (profile.flash_model && !trim_white_space(*profile.flash_model).empty()) {
    profile.model = std::string(trim_white_space(*profile.flash_model));
  } else if (profile.model == "kestrum-reasoning" &&
             trim_slashes_right(profile.provider_base_url) == kDefaultGatewayBaseUrl) {
    profile.model = std::string(kDefaultFlashModel);
  }
  if (auto valid = validate_learning_profile(profile); !valid) return valid.error();
  return std::optional<LearningProfile>(std::move(profile));
}

Result<std::string> read_pi_gateway_api_key(const LearningProfile& profile) {
  fs::path dir;
  if (const char* agent = std::getenv("PI_CODING_AGENT_DIR")) {
    dir = agent;
  } else if (const char* home = std::getenv("HOME")) {
    dir = fs::path(home) / ".pi" / "agent";
  } else {
    return profile_invalid("Pi auth location unavailable");
  }
  auto text = read_file_text(dir / "auth.json");
  if (!text) return profile_invalid("Pi auth unreadable: " + text.error().message);
  boost::system::error_code ec;
  auto doc = boost::json::parse(*text, ec);
  if (ec) return profile_invalid("Pi auth invalid: " + ec.message());

  const std::string missing = "Pi tolvane key missing or !command unsupported";
  const boost::json::value* entry = doc.is_object() ? doc.as_object().if_contains(profile.credential.provider) : nullptr;
  std::string key;
  if (entry && entry->is_string()) {
    key = entry->as_string();
  } else if (entry && entry->is_object()) {
    const auto& o = entry->as_object();
    if (auto* type = o.if_contains("type"); type && type->is_string() && type->as_string() != "api_key")
      return profile_invalid("Pi tolvane api_key credential required");
    const boost::json::value* value = o.if_contains("key");
    if (!value) value = o.if_contains("apiKey");
    if (!value || !value->is_string()) return profile_invalid(missing);
    key = value->as_string();
  } else {
    return profile_invalid(missing);
  }
  auto trimmed = trim_white_space(key);
  if (trimmed.empty() || trimmed.front() == '!') return profile_invalid(missing);
  return std::string(trimmed);
}

Result<std::string> admit_response(long status, std::string body) {
  if (status >= 200 && status <= 299) return body;
  const bool transient = status == 429 || (status >= 500 && status <= 599);
  return learn_error(transient ? kProviderTransient : kProviderError,
                     "provider returned " + std::to_string(status) + ": " + body);
}

std::chrono::milliseconds provider_request_timeout(const LearningProfile& profile) {
  using ms = std::chrono::milliseconds;
  const uint64_t seconds = profile.provider_request_timeout_seconds;
  const auto limit = static_cast<uint64_t>(ms::max().count()) / 1000;
  if (seconds > limit) return ms::max();
  return ms(static_cast<ms::rep>(seconds * 1000));
}

std::optional<std::string> extract_json_object(std::string_view text) {
  for (size_t start = text.find('{'); start != std::string_view::npos; start = text.find('{', start + 1)) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) {
        const auto candidate = text.substr(start, i - start + 1);
        boost::system::error_code ec;
        auto v = boost::json::parse(candidate, ec);
        if (!ec && v.is_object()) return std::string(candidate);
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace brisel::store
