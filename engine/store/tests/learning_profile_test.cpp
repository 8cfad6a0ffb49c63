#include "engine/store/learning_profile.hpp"

#include "base/tests/temp_dir.hpp"
#include "base/tests/test_support.hpp"

#include <boost/json.hpp>

#include <functional>
#include <limits>
#include <random>

namespace brisel::store::testing {
namespace {

namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;

using base::testing::ScopedEnv;

constexpr const char* kProject = "prj_0b5e2a8c-6f1d-4c3a-9e2b-7d4f1a2b3c4d";

json::object valid_profile() {
  return json::parse(R"({"schema_version":3,"enabled":false,"enabled_at":null,
    "provider_base_url":"https://gateway.example/v1","credential":{"source":"pi_auth","provider":"tolvane"},
    "model":"kestrum-flash","orn":{"model":"kestrum-orn","endpoint":"/v1/primovane"},"targets":{},
    "extract_iterations":3,"provider_request_timeout_seconds":300})")
      .as_object();
}

class LearningProfileFile : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    std::filesystem::create_directories(dir_ / "skills");
  }
  std::filesystem::path file() const { return dir_ / "skills" / "learning-profile.json"; }
  base::Result<std::optional<LearningProfile>> load_text(std::string_view text) {
    write_file(file(), text);
    return load_learning_profile(dir_);
  }
  base::Result<std::optional<LearningProfile>> load(const json::object& doc) { return load_text(json::serialize(doc)); }

  ScopedEnv no_brisel_model_{"BRISEL_FLASH_MODEL", nullptr};
  ScopedEnv no_kestrum_model_{"KESTRUM_FLASH_MODEL", nullptr};
};

TEST_F(LearningProfileFile, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> change;
    const char* code;  // "" when the profile is valid
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](json::object&) {}, "", ""},
      {"schema 4", [](json::object& p) { p["schema_version"] = 4; }, "PROFILE_INVALID", "profile schema_version must be 3"},
      {"enabled without a time, bad URL too",
       [](json::object& p) {
         p["enabled"] = true;
         p["provider_base_url"] = "http://x";
       },
       "PROFILE_INVALID", "enabled profile requires enabled_at"},
      {"enabled with a time",
       [](json::object& p) {
         p["enabled"] = true;
         p["enabled_at"] = "2026-12-01T10:00:00+00:00";
       },
       "", ""},
      {"enabled_at not a time", [](json::object& p) { p["enabled_at"] = "yesterday"; }, "PROFILE_INVALID", "enabled_at invalid: "},
      {"URL unparsable", [](json::object& p) { p["provider_base_url"] = "not a url"; }, "PROFILE_INVALID", "provider URL invalid: "},
      {"upper-case scheme and host", [](json::object& p) { p["provider_base_url"] = "HTTPS://Gateway.Example/v1"; }, "", ""},
      {"relative URL", [](json::object& p) { p["provider_base_url"] = "/v1"; }, "PROFILE_INVALID",
       "provider URL invalid: relative URL without a base"},
      {"plain http", [](json::object& p) { p["provider_base_url"] = "http://gateway.example/v1"; }, "PROFILE_INVALID",
       "provider_base_url must be an HTTPS gateway without credentials/query/fragment"},
      {"user name", [](json::object& p) { p["provider_base_url"] = "https://me@gateway.example/v1"; }, "PROFILE_INVALID",
       "provider_base_url must be an HTTPS gateway without credentials/query/fragment"},
      {"query", [](json::object& p) { p["provider_base_url"] = "https://gateway.example/v1?key=1"; }, "PROFILE_INVALID",
       "provider_base_url must be an HTTPS gateway without credentials/query/fragment"},
      {"fragment", [](json::object& p) { p["provider_base_url"] = "https://gateway.example/v1#x"; }, "PROFILE_INVALID",
       "provider_base_url must be an HTTPS gateway without credentials/query/fragment"},
      {"password only", [](json::object& p) { p["provider_base_url"] = "https://:pw@gateway.example/v1"; }, "PROFILE_INVALID",
       "provider_base_url must be an HTTPS gateway without credentials/query/fragment"},
      {"credential", [](json::object& p) { p["credential"].as_object()["provider"] = "other"; }, "PROFILE_INVALID",
       "credential must reference pi_auth tolvane"},
      {"blank model", [](json::object& p) { p["model"] = "  "; }, "PROFILE_INVALID",
       "declare extraction route and kestrum-orn /v1/primovane lane"},
      {"orn endpoint", [](json::object& p) { p["orn"].as_object()["endpoint"] = "/v2/primovane"; }, "PROFILE_INVALID",
       "declare extraction route and kestrum-orn /v1/primovane lane"},
      {"iterations 0", [](json::object& p) { p["extract_iterations"] = 0; }, "PROFILE_INVALID",
       "explicit output cap floor 1000; extract_iterations 1..=10"},
      {"iterations 11", [](json::object& p) { p["extract_iterations"] = 11; }, "PROFILE_INVALID",
       "explicit output cap floor 1000; extract_iterations 1..=10"},
      {"iterations 1", [](json::object& p) { p["extract_iterations"] = 1; }, "", ""},
      {"iterations 10", [](json::object& p) { p["extract_iterations"] = 10; }, "", ""},
      {"output cap 999", [](json::object& p) { p["max_output_tokens"] = 999; }, "PROFILE_INVALID",
       "explicit output cap floor 1000; extract_iterations 1..=10"},
      {"output cap 1000", [](json::object& p) { p["max_output_tokens"] = 1000; }, "", ""},
      {"time-out 0", [](json::object& p) { p["provider_request_timeout_seconds"] = 0; }, "PROFILE_INVALID",
       "provider request timeout must be positive and representable"},
      {"time-out 1", [](json::object& p) { p["provider_request_timeout_seconds"] = 1; }, "", ""},
      {"time-out 2^63-1",
       [](json::object& p) { p["provider_request_timeout_seconds"] = std::numeric_limits<int64_t>::max(); }, "", ""},
      {"time-out 2^63",
       [](json::object& p) { p["provider_request_timeout_seconds"] = uint64_t{1} << 63; }, "PROFILE_INVALID",
       "provider request timeout must be positive and representable"},
      {"target kind", [](json::object& p) { p["targets"] = json::object{{kProject, "personal"}}; }, "PROFILE_INVALID",
       "targets accepts bound project ids mapped to project only"},
      {"target id", [](json::object& p) { p["targets"] = json::object{{"velinto", "project"}}; }, "INVALID_ARGUMENT",
       "invalid project identifier"},
      {"target", [](json::object& p) { p["targets"] = json::object{{kProject, "project"}}; }, "", ""},
      {"unknown key", [](json::object& p) { p["colour"] = "blue"; }, "PROFILE_INVALID", "profile invalid: unknown field"},
      {"missing key", [](json::object& p) { p.erase("orn"); }, "PROFILE_INVALID", "profile invalid: missing field"},
      {"no schema version", [](json::object& p) { p.erase("schema_version"); }, "PROFILE_INVALID",
       "profile schema_version missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = valid_profile();
    c.change(doc);
    auto r = load(doc);
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    }
  }
}

TEST_F(LearningProfileFile, RepeatedKeysAndBrokenTextAreRefused) {
  auto repeated = load_text(R"({"schema_version":3,"model":"a","model":"b"})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error().message.find("duplicate field"), std::string::npos) << repeated.error().message;
  auto broken = load_text("{\"schema_version\":3,");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, "PROFILE_INVALID");
  EXPECT_EQ(broken.error().message.rfind("profile invalid: ", 0), 0u);
}

TEST_F(LearningProfileFile, NoFileIsNoProfileAnUnreadableOneAnError) {
  auto r = load_learning_profile(dir_ / "elsewhere");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->has_value());
  std::filesystem::create_directories(file());
  auto unreadable = load_learning_profile(dir_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, "IO_ERROR");
  EXPECT_EQ(unreadable.error().message.rfind("profile read failed: ", 0), 0u);
}

TEST_F(LearningProfileFile, OlderLayoutsUpgradeInMemoryOnly) {
  auto legacy = valid_profile();
  legacy["schema_version"] = 2;
  legacy.erase("provider_request_timeout_seconds");
  legacy["job_deadline_seconds"] = 600;
  legacy["max_model_calls_per_job"] = 4;
  legacy["owner_budget"] = json::object{{"calls", 3}};
  const std::string text = json::serialize(legacy);
  auto r = load_text(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)->schema_version, 3u);
  EXPECT_EQ((*r)->provider_request_timeout_seconds, 600u);
  EXPECT_EQ(read_file(file()), text);  // loading never writes

  for (const json::value& deadline : {json::value(0), json::value(nullptr), json::value(-5)}) {
    auto doc = legacy;
    if (deadline.is_null()) doc.erase("job_deadline_seconds");
    else doc["job_deadline_seconds"] = deadline;
    auto bad = load(doc);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "legacy request timeout must be positive");
  }
  auto mixed = legacy;
  mixed["provider_request_timeout_seconds"] = 60;
  EXPECT_EQ(load(mixed).error().message, "mixed legacy/native timeout configuration");

  auto caps = valid_profile();
  caps["max_output_tokens"] = 32768;  // the old default cap is dropped
  ASSERT_TRUE(load(caps).ok());
  EXPECT_FALSE((*load(caps))->max_output_tokens);
  caps["max_output_tokens"] = 32767;
  EXPECT_EQ((*load(caps))->max_output_tokens, 32767u);
}

TEST_F(LearningProfileFile, ExtractionModelChoice) {
  auto doc = valid_profile();
  doc["flash_model"] = "  quick-1 ";
  EXPECT_EQ((*load(doc))->model, "quick-1");
  {
    ScopedEnv brisel("BRISEL_FLASH_MODEL", "  env-fast  ");
    EXPECT_EQ((*load(doc))->model, "env-fast");
    EXPECT_EQ(default_flash_model(), "env-fast");
  }
  {
    ScopedEnv brisel("BRISEL_FLASH_MODEL", "   ");
    ScopedEnv kestrum("KESTRUM_FLASH_MODEL", "k-fast");
    EXPECT_EQ(flash_model_from_env(), "k-fast");
  }
  {
    ScopedEnv brisel("BRISEL_FLASH_MODEL", "bad-\xC3");  // not UTF-8: skipped
    ScopedEnv kestrum("KESTRUM_FLASH_MODEL", "k-fast");
    EXPECT_EQ(flash_model_from_env(), "k-fast");
  }
  EXPECT_EQ(default_flash_model(), "kestrum-flash");
  doc.erase("flash_model");
  doc["model"] = "kestrum-reasoning";
  EXPECT_EQ((*load(doc))->model, "kestrum-reasoning");  // another gateway keeps its model
  doc["provider_base_url"] = std::string(kDefaultGatewayBaseUrl) + "/";
  EXPECT_EQ((*load(doc))->model, "kestrum-flash");
}

TEST(LearningProfileDefaults, DefaultsValidate) {
  const auto off = default_learning_profile(false);
  EXPECT_FALSE(off.enabled_at);
  EXPECT_EQ(off.provider_base_url, kDefaultGatewayBaseUrl);
  EXPECT_EQ(off.provider_request_timeout_seconds, 300u);
  EXPECT_TRUE(validate_learning_profile(off).ok());
  const auto on = default_learning_profile(true);
  ASSERT_TRUE(on.enabled_at);
  EXPECT_EQ(on.enabled_at->substr(on.enabled_at->size() - 6), "+00:00");
  EXPECT_TRUE(validate_learning_profile(on).ok());
}

class PiAuthFile : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    agent_.emplace("PI_CODING_AGENT_DIR", dir_.c_str());
  }
  std::optional<ScopedEnv> agent_;
};

TEST_F(PiAuthFile, GatewayKeyForms) {
  struct Case {
    const char* auth;  // nullptr: no file
    const char* key;   // expected key, or the start of the message
    bool ok;
  };
  const std::string missing = "Pi tolvane key missing or !command unsupported";
  const Case cases[] = {
      {R"({"tolvane":"  sk-text  "})", "sk-text", true},
      {R"({"tolvane":{"type":"api_key","key":"sk-object"}})", "sk-object", true},
      {R"({"tolvane":{"apiKey":"sk-camel"}})", "sk-camel", true},
      {R"({"tolvane":{"type":"oauth","key":"sk-x"}})", "Pi tolvane api_key credential required", false},
      {R"({"tolvane":"!op read secret"})", missing.c_str(), false},
      {R"({"tolvane":"   "})", missing.c_str(), false},
      {R"({"tolvane":{"key":5}})", missing.c_str(), false},
      {R"({"tolvane":{"type":"api_key"}})", missing.c_str(), false},
      {R"({"tolvane":42})", missing.c_str(), false},
      {R"({"other":"sk-1"})", missing.c_str(), false},
      {"not json", "Pi auth invalid: ", false},
      {nullptr, "Pi auth unreadable: ", false},
  };
  const auto profile = default_learning_profile(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth ? c.auth : "(no file)");
    std::filesystem::remove(dir_ / "auth.json");
    if (c.auth) write_file(dir_ / "auth.json", c.auth);
    auto key = read_pi_gateway_api_key(profile);
    if (c.ok) {
      ASSERT_TRUE(key.ok()) << key.error().message;
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().code, "PROFILE_INVALID");
      EXPECT_EQ(key.error().message.rfind(c.key, 0), 0u) << key.error().message;
      EXPECT_EQ(key.error().message.find("sk-"), std::string::npos);  // a refused key is never echoed
    }
  }
  ScopedEnv no_agent("PI_CODING_AGENT_DIR", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(read_pi_gateway_api_key(profile).error().message, "Pi auth location unavailable");
}

TEST(ProviderAnswers, StatusClassification) {
  const struct {
    long status;
    const char* code;
  } cases[] = {{200, ""},          {204, ""},          {299, ""},          {429, "PROVIDER_TRANSIENT"},
               {500, "PROVIDER_TRANSIENT"}, {599, "PROVIDER_TRANSIENT"}, {400, "PROVIDER_ERROR"},
               {404, "PROVIDER_ERROR"},     {600, "PROVIDER_ERROR"},     {307, "PROVIDER_ERROR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = admit_response(c.status, "body");
    if (!*c.code) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "body");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, "provider returned " + std::to_string(c.status) + ": body");
    EXPECT_EQ(learning_error_transient(r.error()), std::string_view(c.code) == "PROVIDER_TRANSIENT");
    EXPECT_EQ(learning_error_text(r.error()), std::string(c.code) + ": " + r.error().message);
  }
}

TEST(ProviderAnswers, TimeoutSaturatesInsteadOfWrapping) {
  using ms = std::chrono::milliseconds;
  LearningProfile p = default_learning_profile(false);
  EXPECT_EQ(provider_request_timeout(p), ms(300000));
  p.provider_request_timeout_seconds = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(provider_request_timeout(p), ms::max());
  p.provider_request_timeout_seconds = static_cast<uint64_t>(ms::max().count()) / 1000;
  EXPECT_EQ(provider_request_timeout(p).count(), ms::max().count() / 1000 * 1000);
  p.provider_request_timeout_seconds += 1;
  EXPECT_EQ(provider_request_timeout(p), ms::max());
}

TEST(ProviderAnswers, FirstJsonObjectOfAReply) {
  const struct {
    const char* text;
    std::optional<std::string> object;
  } cases[] = {
      {R"(Here: {"parts":["a","b"]} done)", R"({"parts":["a","b"]})"},
      {R"({"parts":["} inside", "{ too"]})", R"({"parts":["} inside", "{ too"]})"},
      {R"(sets {1, 2} then {"ok":true})", R"({"ok":true})"},
      {R"({"a":{"b":"\"}"}})", R"({"a":{"b":"\"}"}})"},
      {"no object here", std::nullopt},
      {R"({"cut": [1, 2)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_object(c.text), c.object) << c.text;
}

// Truncated and random profile texts and replies: refused cleanly, never a crash.
TEST_F(LearningProfileFile, RandomAndTruncatedInputs) {
  auto doc = valid_profile();
  doc["targets"] = json::object{{kProject, "project"}};
  const std::string text = json::serialize(doc);
  for (size_t n = 0; n < text.size(); ++n) {
    auto r = load_text(text.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().code, "PROFILE_INVALID");
    (void)extract_json_object(text.substr(0, n));
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string noise = text;
    for (int k = 0; k < 4; ++k) noise[rng() % noise.size()] = static_cast<char>(rng() % 256);
    auto r = load_text(noise);
    if (r.ok()) {
      EXPECT_TRUE(r->has_value());
    }
    (void)extract_json_object(noise);
  }
}

}  // namespace
}  // namespace brisel::store::testing
