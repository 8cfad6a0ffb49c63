#include "engine/records/codec.hpp"
#include "engine/skills/metadata_card.hpp"
#include "engine/skills/skill_md_index.hpp"

#include <gtest/gtest.h>

namespace brisel::skills {
namespace {

SkillResult<records::SkillMetadata> card_of(const std::string& yaml, std::string_view slug = "demo") {
  auto fm = parse_skill_frontmatter("---\n" + yaml + "---\nbody\n");
  if (auto* e = std::get_if<SkillError>(&fm)) return *e;
  return parse_skill_definition(slug, std::get<SkillFrontmatter>(fm));
}
records::SkillMetadata ok_card(const std::string& yaml) {
  auto r = card_of(yaml);
  EXPECT_TRUE(std::holds_alternative<records::SkillMetadata>(r))
      << (std::holds_alternative<SkillError>(r) ? std::get<SkillError>(r).message : "");
  return std::holds_alternative<records::SkillMetadata>(r) ? std::get<records::SkillMetadata>(r) : records::SkillMetadata{};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kHead = "name: demo\ndescription: Does things\n";

TEST(SkillMetadataCard, Refusals) {
  const std::string ns(kForeignMetadataNamespace);
  const struct {
    const char* name;
    std::string yaml;
    SkillErrorCode code;
    std::string message;
  } kCases[] = {
      {"no name", "description: d\n", SkillErrorCode::FORMAT_INVALID, "SKILL.md frontmatter must declare 'name'"},
      {"dotted name", "name: de.mo\n", SkillErrorCode::INVALID_ARGUMENT,
       "skill name must match [A-Za-z0-9_-]{1,64} exactly"},
      {"65 chars", "name: " + std::string(65, 'a') + "\n", SkillErrorCode::INVALID_ARGUMENT,
       "skill name must match [A-Za-z0-9_-]{1,64} exactly"},
      {"other slug", "name: other\n", SkillErrorCode::FORMAT_INVALID, "frontmatter name 'other' must equal slug 'demo'"},
      {"no description", "name: demo\n", SkillErrorCode::FORMAT_INVALID, "SKILL.md frontmatter must declare 'description'"},
      {"empty description", "name: demo\ndescription: ''\n", SkillErrorCode::FORMAT_INVALID, "description must not be empty"},
      {"two lines", "name: demo\ndescription: \"a\\nb\"\n", SkillErrorCode::FORMAT_INVALID,
       "description must be a single line"},
      {"1025 emoji", "name: demo\ndescription: " + repeat("\xF0\x9F\x98\x80", 1025) + "\n", SkillErrorCode::FORMAT_INVALID,
       "description exceeds 1024 Unicode characters"},
      {"null tools", kHead + "allowed-tools: null\n", SkillErrorCode::FORMAT_INVALID,
       "allowed-tools: null is invalid; use an empty list for no tools"},
      {"bins disagree", kHead + "metadata:\n  brisel:\n    requires:\n      bins: [git]\n  " + ns + ":\n    requires:\n      env: [HOME]\n",
       SkillErrorCode::FORMAT_INVALID, "metadata.brisel.requires.bins and metadata." + ns + ".requires.bins disagree"},
      {"env disagree", kHead + "metadata:\n  brisel:\n    requires:\n      env: [A]\n  " + ns + ":\n    requires:\n      env: [B]\n",
       SkillErrorCode::FORMAT_INVALID, "metadata.brisel.requires.env and metadata." + ns + ".requires.env disagree"},
      {"helpers not lists", kHead + "metadata:\n  brisel:\n    helpers:\n      run: scripts/run.sh\n",
       SkillErrorCode::FORMAT_INVALID, "metadata.brisel.helpers values must be lists of manifest-relative paths"},
      {"capabilities null", kHead + "metadata:\n  brisel:\n    required_capabilities: ~\n", SkillErrorCode::FORMAT_INVALID,
       "expected a list of strings"},
      {"capabilities nested", kHead + "metadata:\n  brisel:\n    required_capabilities:\n      -\n        a: b\n",
       SkillErrorCode::FORMAT_INVALID, "list values must be scalars"},
      {"maintainer scalar", kHead + "metadata:\n  brisel:\n    maintainer: me\n", SkillErrorCode::FORMAT_INVALID,
       "metadata.brisel.maintainer must be a mapping"},
      {"maintainer team", kHead + "metadata:\n  brisel:\n    maintainer:\n      team: core\n", SkillErrorCode::FORMAT_INVALID,
       "unrecognized metadata.brisel.maintainer field 'team'"},
      {"maintainer blank", kHead + "metadata:\n  brisel:\n    maintainer:\n      repository: '  '\n",
       SkillErrorCode::FORMAT_INVALID, "metadata.brisel.maintainer fields must be non-empty single-line strings"},
      {"maintainer list", kHead + "metadata:\n  brisel:\n    maintainer:\n      repository: [a]\n",
       SkillErrorCode::FORMAT_INVALID, "metadata.brisel.maintainer fields must be strings"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = card_of(c.yaml);
    ASSERT_TRUE(std::holds_alternative<SkillError>(r));
    EXPECT_EQ(std::get<SkillError>(r).code, c.code);
    EXPECT_EQ(std::get<SkillError>(r).message, c.message);
  }
}

TEST(SkillMetadataCard, Fields) {
  const std::string ns(kForeignMetadataNamespace);
  EXPECT_TRUE(std::holds_alternative<records::SkillMetadata>(card_of("name: " + std::string(64, 'a') + "\ndescription: d\n",
                                                                     std::string(64, 'a'))));
  EXPECT_EQ(ok_card("name: demo\ndescription: " + repeat("\xF0\x9F\x98\x80", 1024) + "\n").description.size(), 4096u);

  auto plain = ok_card(kHead + "tags: one\ndisable-model-invocation: True\n");
  EXPECT_EQ(plain.allowed_tools.presence, "absent");
  EXPECT_EQ(plain.tags, std::vector<std::string>{"one"});
  EXPECT_TRUE(plain.disable_model_invocation);
  EXPECT_FALSE(plain.maintainer);
  for (const char* flag : {"yes", "TRUE", "'true'"})
    EXPECT_FALSE(ok_card(kHead + "disable-model-invocation: " + flag + "\n").disable_model_invocation) << flag;

  auto declared = ok_card(kHead + "allowed-tools: []\ntags:\n  - a\n  -\n    x: y\n  - b\n");
  EXPECT_EQ(declared.allowed_tools.presence, "declared");
  EXPECT_TRUE(declared.allowed_tools.entries.empty());
  EXPECT_EQ(declared.tags, (std::vector<std::string>{"a", "b"}));

  auto legacy = ok_card(kHead + "allowed_tools: Read\n");
  EXPECT_EQ(legacy.format_warnings, std::vector<std::string>{
                                        "underscore 'allowed_tools' preserved but not interpreted; declare 'allowed-tools' explicitly"});

  auto full = ok_card(kHead + "allowed-tools: Read, Bash(git status)\nmetadata:\n  brisel:\n    required_capabilities: net\n"
                      "    requires:\n      bins: [git]\n    helpers:\n      run: [scripts/run.sh]\n      none:\n"
                      "    maintainer:\n      user_id: ~\n      repository: ' acme/skills '\n  " + ns +
                      ":\n    requires:\n      bins: [git]\n      env: [HOME]\n");
  EXPECT_EQ(full.allowed_tools.entries, (std::vector<std::string>{"Read", "Bash(git status)"}));
  EXPECT_EQ(full.required_capabilities, std::vector<std::string>{"net"});
  EXPECT_EQ(full.requires_bins, std::vector<std::string>{"git"});
  EXPECT_EQ(full.requires_env, std::vector<std::string>{"HOME"});  // taken from the foreign namespace
  EXPECT_EQ(full.helpers.at("run"), std::vector<std::string>{"scripts/run.sh"});
  EXPECT_TRUE(full.helpers.at("none").empty());
  ASSERT_TRUE(full.maintainer);
  EXPECT_EQ(*full.maintainer->repository, "acme/skills");
  EXPECT_FALSE(full.maintainer->user_id);

  EXPECT_FALSE(ok_card(kHead + "metadata:\n  brisel:\n    maintainer:\n      user_id: ~\n").maintainer);
  EXPECT_EQ(ok_card(kHead + "metadata:\n  " + ns + ":\n    requires:\n      bins: [jq]\n").requires_bins,
            std::vector<std::string>{"jq"});
  EXPECT_EQ(ok_card(kHead + "metadata:\n  brisel:\n    requires:\n      bins: [git]\n").requires_bins,
            std::vector<std::string>{"git"});
}

TEST(SkillMetadataCard, JsonAndRevalidation) {
  const std::string json = metadata_card_json(ok_card(kHead + "allowed-tools: Read\n"));
  EXPECT_EQ(json,
            R"({"allowed_tools":{"entries":["Read"],"presence":"declared"},"description":"Does things",)"
            R"("disable_model_invocation":false,"format_warnings":[],"helpers":{},"name":"demo","required_capabilities":[],)"
            R"("requires_bins":[],"requires_env":[],"tags":[],"unrecognized_policy_fields":[]})");
  const records::Value card = records::parse_value(json).value();
  EXPECT_EQ(records::to_text(std::get<records::Value>(revalidate_metadata_card(card, "demo"))), json);

  records::Value extra = card;
  extra.set("secret", "x");
  EXPECT_EQ(records::to_text(std::get<records::Value>(revalidate_metadata_card(extra, "demo"))), json);
  records::Value with_null_maintainer = card;
  with_null_maintainer.set("maintainer", nullptr);
  EXPECT_EQ(records::to_text(std::get<records::Value>(revalidate_metadata_card(with_null_maintainer, "demo"))), json);

  auto invalid = [&](records::Value v, std::string_view name = "demo") {
    auto r = revalidate_metadata_card(v, name);
    return std::holds_alternative<SkillError>(r) ? std::get<SkillError>(r).message : std::string("accepted");
  };
  EXPECT_EQ(invalid(card, "other"), "L0 metadata card invalid");
  records::Value no_tags = card;
  std::erase_if(no_tags.as_object(), [](const records::Value::Member& m) { return m.first == "tags"; });
  ASSERT_EQ(no_tags.find("tags"), nullptr);
  EXPECT_EQ(invalid(no_tags), "L0 metadata card invalid");
  records::Value bad_presence = card;
  bad_presence.set("allowed_tools", records::parse_value(R"({"entries":[],"presence":"maybe"})").value());
  EXPECT_EQ(invalid(bad_presence), "L0 metadata card invalid");
  records::Value bad_maintainer = card;
  bad_maintainer.set("maintainer", records::parse_value(R"({"team":"x"})").value());
  EXPECT_EQ(invalid(bad_maintainer), "L0 metadata card invalid");
  records::Value bad_name = card;
  bad_name.set("name", "a.b");
  EXPECT_EQ(invalid(bad_name, "a.b"), "skill name must match [A-Za-z0-9_-]{1,64} exactly");
}

TEST(SkillMetadataCard, PrefixedIdentifiers) {
  EXPECT_TRUE(is_prefixed_uuid("usr_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3", "usr_"));
  EXPECT_FALSE(is_prefixed_uuid("usr_0B0C1D2E-3F40-4A5B-8C6D-7E8F90A1B2C3", "usr_"));
  EXPECT_FALSE(is_prefixed_uuid("prj_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3", "usr_"));
  EXPECT_FALSE(is_prefixed_uuid("usr_0b0c1d2e03f40-4a5b-8c6d-7e8f90a1b2c3", "usr_"));
  EXPECT_FALSE(is_prefixed_uuid("usr_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c", "usr_"));
}

TEST(SkillMdIndexRows, MetadataRowAndSearchText) {
  auto rows = std::get<SkillMdIndexRows>(skill_md_index_rows("demo", "---\n" + kHead + "---\n# Demo\n"));
  EXPECT_EQ(rows.search_text, "demo Does things");
  EXPECT_EQ(records::parse_value(rows.metadata_json).value()["description"].as_string(), "Does things");
  // Stored revisions are indexed with the card's text form: members in declared order
  // (name before description before allowed_tools), not sorted as the value form is.
  const auto name_at = rows.metadata_json.find("\"name\"");
  const auto description_at = rows.metadata_json.find("\"description\"");
  const auto tools_at = rows.metadata_json.find("\"allowed_tools\"");
  ASSERT_NE(tools_at, std::string::npos);
  EXPECT_LT(name_at, description_at);
  EXPECT_LT(description_at, tools_at);

  auto not_utf8 = skill_md_index_rows("demo", "---\nname: demo\ndescription: \xFF\n---\n");
  EXPECT_EQ(std::get<SkillError>(not_utf8).message, "stored skill bytes are not UTF-8");
  EXPECT_EQ(std::get<SkillError>(not_utf8).code, SkillErrorCode::FORMAT_INVALID);
  EXPECT_EQ(std::get<SkillError>(skill_md_index_rows("other", "---\n" + kHead + "---\n")).message,
            "frontmatter name 'demo' must equal slug 'other'");
  EXPECT_EQ(std::get<SkillError>(skill_md_index_rows("demo", "no frontmatter")).message,
            "SKILL.md must begin with a '---' frontmatter fence");
}

}  // namespace
}  // namespace brisel::skills
