#include "engine/skills/write_receipts.hpp"

#include "base/sqlite.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/frontmatter.hpp"
#include "engine/skills/metadata_card.hpp"

namespace brisel::skills {

namespace {

SkillError invalid(std::string message) { return skill_error(SkillErrorCode::INVALID_ARGUMENT, std::move(message)); }
SkillError not_bound() { return invalid("base read receipt does not bind this package revision"); }
SkillError unknown_receipt() { return invalid("base_read_receipt_id matches no known read receipt"); }

// The source text of one top-level frontmatter field: from its key to the next key (or
// the end of the frontmatter).
struct FieldSpan {
  size_t begin = 0, end = 0;
};
std::optional<FieldSpan> field_span(const SkillFrontmatter& fm, std::string_view key) {
  for (size_t i = 0; i < fm.entries.size(); ++i) {
    if (fm.entries[i].key != key) continue;
    size_t end = i + 1 < fm.entries.size() ? fm.entries[i + 1].key_offset : fm.header_end;
    return FieldSpan{fm.entries[i].key_offset, end};
  }
  return std::nullopt;
}

std::string_view region(const SkillFrontmatter& fm) {
  return std::string_view(fm.text).substr(fm.yaml_start, fm.header_end - fm.yaml_start);
}

// Only the description differs: the texts before and after the field are equal.
bool only_description_changed(const SkillFrontmatter& a, const SkillFrontmatter& b) {
  auto sa = field_span(a, "description"), sb = field_span(b, "description");
  if (!sa || !sb) return false;
  std::string_view ta(a.text), tb(b.text);
  return ta.substr(a.yaml_start, sa->begin - a.yaml_start) == tb.substr(b.yaml_start, sb->begin - b.yaml_start) &&
         ta.substr(sa->end, a.header_end - sa->end) == tb.substr(sb->end, b.header_end - sb->end);
}

SkillError consent_required(std::string message) {
  records::Value details = records::Value::object();
  details.set("consent_field", "policy_edit_consent");
  return skill_error(SkillErrorCode::EXECUTION_DENIED, std::move(message)).with_details(records::to_text(details));
}

}  // namespace

std::string caller_context_digest(const LocalIdentity& identity) {
  return tagged_digest(domain_tag::kContextV1, identity.user_id + "|" + identity.device_id);
}

SkillCheck validate_base_read_receipt(base::sqlite::Database& db, const WriterIdentity& identity,
                                      const records::SkillScope& scope, std::string_view name,
                                      std::string_view base_package, std::string_view base_revision,
                                      std::string_view receipt_id) {
  auto st = db.prepare(
      "SELECT user_id, device_id, package_id, revision, complete, context_id FROM skill_read_receipts "
      "WHERE receipt_id=?1");
  if (!st) return skill_error(SkillErrorCode::DB_ERROR, "read receipt lookup failed: " + st.error().message);
  (void)st->bind(1, receipt_id);
  auto row = st->step();
  if (!row) return skill_error(SkillErrorCode::DB_ERROR, "read receipt lookup failed: " + row.error().message);
  if (*row) {
    if (st->column_text(0) != identity.local.user_id || st->column_text(1) != identity.local.device_id)
      return authorization_required("base read receipt belongs to another user or device");
    if (st->column_int64(4) == 0) return invalid("base read receipt is not a complete-definition receipt");
    if (st->column_text(2) != base_package || st->column_text(3) != base_revision) return not_bound();
    if (!st->is_null(5) && identity.context_id && st->column_text(5) != *identity.context_id)
      return authorization_required("base read receipt belongs to another session context");
    return std::nullopt;
  }

  constexpr std::string_view kLoadPrefix = "receipt_";
  if (!receipt_id.starts_with(kLoadPrefix)) return unknown_receipt();
  auto load = db.prepare("SELECT context_digest, uri, revision FROM skill_loads WHERE load_id=?1");
  if (!load) return skill_error(SkillErrorCode::DB_ERROR, "load receipt lookup failed: " + load.error().message);
  (void)load->bind(1, receipt_id.substr(kLoadPrefix.size()));
  auto found = load->step();
  if (!found) return skill_error(SkillErrorCode::DB_ERROR, "load receipt lookup failed: " + found.error().message);
  if (!*found) return unknown_receipt();
  if (load->column_text(0) != caller_context_digest(identity.local))
    return authorization_required("base read receipt belongs to another context");
  if (load->column_text(1) != SkillUri::root(scope, name) || load->column_text(2) != base_revision) return not_bound();
  return std::nullopt;
}

SkillCheck guard_file_patch_definition(std::string_view name, std::string_view base_skill_md,
                                       std::string_view new_skill_md, bool policy_edit_consent) {
  if (base_skill_md == new_skill_md) return std::nullopt;
  auto base_fm = parse_skill_frontmatter(base_skill_md);
  if (auto* e = std::get_if<SkillError>(&base_fm))
    return skill_error(SkillErrorCode::FORMAT_INVALID, "current SKILL.md unreadable: " + e->message);
  auto new_fm = parse_skill_frontmatter(new_skill_md);
  if (auto* e = std::get_if<SkillError>(&new_fm))
    return skill_error(SkillErrorCode::FORMAT_INVALID, "patched SKILL.md invalid: " + e->message);
  const auto& before = std::get<SkillFrontmatter>(base_fm);
  const auto& after = std::get<SkillFrontmatter>(new_fm);

  if (frontmatter_name(before) != frontmatter_name(after))
    return invalid("file patch must not change the skill name; create a new identity instead");
  if (auto card = parse_skill_definition(name, after); std::holds_alternative<SkillError>(card))
    return std::get<SkillError>(card);
  if (region(before) == region(after)) return std::nullopt;
  if (only_description_changed(before, after)) return std::nullopt;

  TRY_ASSIGN(tools_before, frontmatter_allowed_tools(before));
  TRY_ASSIGN(tools_after, frontmatter_allowed_tools(after));
  if (policy_edit_consent) return std::nullopt;
  const bool same_tools = tools_before.has_value() == tools_after.has_value() &&
                          (!tools_before || tools_before->tools == tools_after->tools);
  if (same_tools)
    return consent_required("this patch edits SKILL.md frontmatter; explicit host policy-edit consent is required");
  return consent_required("this patch changes allowed-tools; explicit host policy-edit consent is required");
}

}  // namespace brisel::skills
