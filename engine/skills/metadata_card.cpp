#include "engine/skills/metadata_card.hpp"

#include "engine/skills/skill_uri.hpp"

namespace brisel::skills {

namespace {
constexpr size_t kMaxDescriptionScalars = 1024;

// The number of scalar values of well-formed UTF-8 text.
size_t utf8_scalar_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

SkillError format_error(std::string message) { return SkillError::make(SkillErrorCode::FORMAT_INVALID, std::move(message)); }

// A key path below a top-level entry, each level a mapping.
const FrontmatterNode* path_lookup(const SkillFrontmatter& fm, std::initializer_list<std::string_view> keys) {
  auto it = keys.begin();
  const FrontmatterEntry* top = frontmatter_find_entry(fm, *it);
  if (!top) return nullptr;
  const FrontmatterNode* node = &top->value;
  for (++it; it != keys.end() && node; ++it) node = node->get(*it);
  return node;
}

SkillResult<std::vector<std::string>> string_list(const FrontmatterNode& node) {
  std::vector<std::string> out;
  if (node.is_sequence()) {
    for (const auto& item : node.items) {
      if (!item.is_scalar()) return format_error("list values must be scalars");
      out.push_back(item.scalar.value);
    }
    return out;
  }
  if (node.is_scalar() && !node.scalar.null) {
    out.push_back(node.scalar.value);
    return out;
  }
  return format_error("expected a list of strings");
}

// The list at `node` when present, else empty.
SkillResult<std::vector<std::string>> optional_list(const FrontmatterNode* node) {
  if (!node) return std::vector<std::string>();
  return string_list(*node);
}

std::optional<SkillError> check_description(std::string_view description) {
  if (description.empty()) return format_error("description must not be empty");
  if (description.find('\n') != std::string_view::npos) return format_error("description must be a single line");
  if (utf8_scalar_count(description) > kMaxDescriptionScalars)
    return format_error("description exceeds 1024 Unicode characters");
  return std::nullopt;
}

SkillResult<std::optional<records::MaintainerMetadata>> parse_maintainer(const SkillFrontmatter& fm) {
  using Maybe = std::optional<records::MaintainerMetadata>;
  const FrontmatterNode* node = path_lookup(fm, {"metadata", "brisel", "maintainer"});
  if (!node || (node->is_scalar() && node->scalar.null)) return Maybe();
  if (!node->is_mapping()) return format_error("metadata.brisel.maintainer must be a mapping");
  records::MaintainerMetadata m;
  bool any = false;
  for (const auto& entry : node->entries) {
    if (!entry.value.is_scalar()) return format_error("metadata.brisel.maintainer fields must be strings");
    if (entry.value.scalar.null) continue;
    const std::string_view value = frontmatter_trim(entry.value.scalar.value);
    if (value.empty() || value.find('\n') != std::string_view::npos)
      return format_error("metadata.brisel.maintainer fields must be non-empty single-line strings");
    std::optional<std::string>* field = entry.key == "user_id"        ? &m.user_id
                                        : entry.key == "repository"   ? &m.repository
                                        : entry.key == "source_path"  ? &m.source_path
                                        : entry.key == "session_slug" ? &m.session_slug
                                                                      : nullptr;
    if (!field) return format_error("unrecognized metadata.brisel.maintainer field '" + entry.key + "'");
    *field = std::string(value);
    any = true;
  }
  return any ? Maybe(std::move(m)) : Maybe();
}

// Fills requires_bins / requires_env and helpers from metadata.brisel and checks them
// against the foreign namespace's requires block.
std::optional<SkillError> read_requirements(const SkillFrontmatter& fm, records::SkillMetadata& card) {
  const FrontmatterNode* brisel = path_lookup(fm, {"metadata", "brisel"});
  if (brisel && brisel->is_mapping()) {
    auto caps = optional_list(brisel->get("required_capabilities"));
    if (auto* e = std::get_if<SkillError>(&caps)) return *e;
    card.required_capabilities = std::get<0>(std::move(caps));
    if (const FrontmatterNode* requires_node = brisel->get("requires")) {
      auto bins = optional_list(requires_node->get("bins"));
      if (auto* e = std::get_if<SkillError>(&bins)) return *e;
      auto env = optional_list(requires_node->get("env"));
      if (auto* e = std::get_if<SkillError>(&env)) return *e;
      card.requires_bins = std::get<0>(std::move(bins));
      card.requires_env = std::get<0>(std::move(env));
    }
    if (const FrontmatterNode* helpers = brisel->get("helpers"); helpers && helpers->is_mapping()) {
      for (const auto& entry : helpers->entries) {
        std::vector<std::string> paths;
        if (entry.value.is_sequence()) {
          for (const auto& item : entry.value.items)
            if (item.is_scalar()) paths.push_back(item.scalar.value);
        } else if (!(entry.value.is_scalar() && entry.value.scalar.null)) {
          return format_error("metadata.brisel.helpers values must be lists of manifest-relative paths");
        }
        card.helpers[entry.key] = std::move(paths);
      }
    }
  }

  const FrontmatterNode* foreign = path_lookup(fm, {"metadata", kForeignMetadataNamespace, "requires"});
  if (!foreign || !foreign->is_mapping()) return std::nullopt;
  auto bins = optional_list(foreign->get("bins"));
  if (auto* e = std::get_if<SkillError>(&bins)) return *e;
  auto env = optional_list(foreign->get("env"));
  if (auto* e = std::get_if<SkillError>(&env)) return *e;
  auto& foreign_bins = std::get<0>(bins);
  auto& foreign_env = std::get<0>(env);
  if (foreign_bins.empty() && foreign_env.empty()) return std::nullopt;
  const std::string ns(kForeignMetadataNamespace);
  if (!card.requires_bins.empty() && card.requires_bins != foreign_bins)
    return format_error("metadata.brisel.requires.bins and metadata." + ns + ".requires.bins disagree");
  if (!card.requires_env.empty() && card.requires_env != foreign_env)
    return format_error("metadata.brisel.requires.env and metadata." + ns + ".requires.env disagree");
  if (card.requires_bins.empty()) card.requires_bins = std::move(foreign_bins);
  if (card.requires_env.empty()) card.requires_env = std::move(foreign_env);
  return std::nullopt;
}

bool is_string_array(const records::Value* v) {
  if (!v || !v->is_array()) return false;
  for (const auto& item : v->as_array())
    if (!item.is_string()) return false;
  return true;
}
}  // namespace

SkillResult<records::SkillMetadata> parse_skill_definition(std::string_view slug, const SkillFrontmatter& fm) {
  records::SkillMetadata card;
  auto name = frontmatter_name(fm);
  if (!name) return format_error("SKILL.md frontmatter must declare 'name'");
  if (auto e = validate_slug(*name)) return *e;
  if (*name != slug) return format_error("frontmatter name '" + *name + "' must equal slug '" + std::string(slug) + "'");
  auto description = frontmatter_description(fm);
  if (!description) return format_error("SKILL.md frontmatter must declare 'description'");
  if (auto e = check_description(*description)) return *e;
  card.name = std::move(*name);
  card.description = std::move(*description);

  auto tools = frontmatter_allowed_tools(fm);
  if (auto* e = std::get_if<SkillError>(&tools)) return *e;
  if (auto& declared = std::get<std::optional<AllowedTools>>(tools)) {
    card.allowed_tools.presence = "declared";
    card.allowed_tools.entries = std::move(declared->tools);
  }
  if (fm.legacy_allowed_tools_only)
    card.format_warnings.push_back(
        "underscore 'allowed_tools' preserved but not interpreted; declare 'allowed-tools' explicitly");

  if (const FrontmatterEntry* tags = frontmatter_find_entry(fm, "tags")) {
    if (tags->value.is_sequence()) {
      for (const auto& item : tags->value.items)
        if (item.is_scalar()) card.tags.push_back(item.scalar.value);
    } else if (tags->value.is_scalar() && !tags->value.scalar.null) {
      card.tags.push_back(tags->value.scalar.value);
    }
  }
  if (const FrontmatterEntry* flag = frontmatter_find_entry(fm, "disable-model-invocation"))
    card.disable_model_invocation = flag->value.is_scalar() && flag->value.scalar.boolean == true;

  auto maintainer = parse_maintainer(fm);
  if (auto* e = std::get_if<SkillError>(&maintainer)) return *e;
  card.maintainer = std::get<0>(std::move(maintainer));
  if (auto e = read_requirements(fm, card)) return *e;
  return card;
}

std::string metadata_card_json(const records::SkillMetadata& card) { return records::to_text(records::encode_value(card)); }

SkillResult<records::Value> revalidate_metadata_card(const records::Value& card, std::string_view expected_name) {
  const SkillError invalid = format_error("L0 metadata card invalid");
  const records::Value* name = card.is_object() ? card.find("name") : nullptr;
  const records::Value* description = card.is_object() ? card.find("description") : nullptr;
  if (!name || !name->is_string() || !description || !description->is_string()) return invalid;
  if (auto e = validate_slug(name->as_string())) return *e;
  if (name->as_string() != expected_name || check_description(description->as_string())) return invalid;

  const records::Value* tools = card.find("allowed_tools");
  const records::Value* presence = tools && tools->is_object() ? tools->find("presence") : nullptr;
  if (!presence || !presence->is_string() || (presence->as_string() != "declared" && presence->as_string() != "absent") ||
      !is_string_array(tools->find("entries")))
    return invalid;
  for (std::string_view member : {"tags", "required_capabilities", "requires_bins", "requires_env", "format_warnings",
                                  "unrecognized_policy_fields"})
    if (!is_string_array(card.find(member))) return invalid;
  const records::Value* helpers = card.find("helpers");
  if (!helpers || !helpers->is_object()) return invalid;
  for (const auto& [key, paths] : helpers->as_object())
    if (!is_string_array(&paths)) return invalid;
  const records::Value* flag = card.find("disable_model_invocation");
  if (!flag || !flag->is_bool()) return invalid;

  auto decoded = records::decode_value<records::SkillMetadata>(card);
  if (!decoded) return invalid;
  return records::encode_value(*decoded);
}

bool is_prefixed_uuid(std::string_view text, std::string_view prefix) {
  if (prefix.size() != 4 || text.size() != 40 || text.substr(0, 4) != prefix) return false;
  for (size_t i = 4; i < 40; ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 12 || i == 17 || i == 22 || i == 27;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace brisel::skills
