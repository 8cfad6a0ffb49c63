#include "engine/skills/patch_ops.hpp"

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/frontmatter.hpp"
#include "engine/skills/metadata_card.hpp"
#include "engine/skills/package_path.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/skills/write_receipts.hpp"

#include <algorithm>
#include <set>

namespace brisel::skills {

namespace {

using records::ReplaceTextOp;
using records::StagedFile;

SkillError invalid(std::string message) { return skill_error(SkillErrorCode::INVALID_ARGUMENT, std::move(message)); }
SkillError not_found(std::string message) {
  return skill_error(SkillErrorCode::NOT_FOUND_OR_DENIED, std::move(message));
}

std::string bytes_text(const StagedFile& f) { return std::string(f.content.begin(), f.content.end()); }
std::vector<uint8_t> text_bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

StagedFile* find_file(std::vector<StagedFile>& files, std::string_view path) {
  for (auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

// The snapshot of a patch is the base SKILL.md it was made against.
records::Blake3Digest snapshot_of(std::string_view base_skill_md) {
  return records::Blake3Digest{Digest::from_domain(domain_tag::kRequest, base_skill_md).text()};
}

size_t count_occurrences(std::string_view text, std::string_view needle, size_t* first) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (count == 0) *first = at;
    ++count;
  }
  return count;
}

}  // namespace

SkillResult<BaseFiles> load_current_files(base::sqlite::Database& db, const SkillBlobStore& blobs,
                                          const records::SkillScope& scope, std::string_view name) {
  store::SkillCatalog catalog(db);
  TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(scope), scope_id(scope), name));
  if (!package) return not_found("skill package does not exist in this scope");
  TRY_ASSIGN(heads, catalog.heads(package->package_id));
  if (heads.size() != 1 || heads.front().kind != "content")
    return not_found("skill package has no single content head");
  BaseFiles base{package->package_id, heads.front().revision_digest, {}};
  TRY_ASSIGN(manifest, catalog.manifest_digest_of(base.revision));
  if (!manifest) return skill_error(SkillErrorCode::DB_ERROR, "content revision lacks a manifest");
  auto st = db.prepare("SELECT path, blob_digest, executable FROM skill_files WHERE manifest_digest=?1 ORDER BY path");
  if (!st) return database_error(st.error().message);
  (void)st->bind(1, *manifest);
  for (;;) {
    auto row = st->step();
    if (!row) return database_error(row.error().message);
    if (!*row) break;
    TRY_ASSIGN(bytes, blobs.read(st->column_text(1)));
    base.files.push_back(StagedFile{st->column_text(0), text_bytes(bytes), st->column_int64(2) != 0});
  }
  return base;
}

SkillCheck check_patch_base(const std::string& base_revision, const std::vector<records::Blake3Digest>& expected) {
  if (expected.size() == 1 && expected.front().text == base_revision) return std::nullopt;
  records::Value details = records::Value::object();
  details.set("base_head", base_revision);
  return skill_error(SkillErrorCode::REVISION_CONFLICT,
                     "patch base must be the single current content head declared in expected_heads")
      .with_details(records::to_text(details));
}

SkillResult<std::string> apply_replacements(std::string_view text, const std::vector<ReplaceTextOp>& ops,
                                            std::string_view label) {
  const std::string prefix = std::string(label) + ": ";
  if (!base::utf8::is_valid(text)) return skill_error(SkillErrorCode::FORMAT_INVALID, prefix + "text is not UTF-8");
  struct Edit {
    size_t start, end;
    const std::string* replacement;
  };
  std::vector<Edit> edits;
  for (const auto& op : ops) {
    if (op.old_text == op.new_text) continue;
    if (op.old_text.empty()) return invalid(prefix + "old_text must not be empty");
    size_t at = 0;
    const size_t n = count_occurrences(text, op.old_text, &at);
    if (n != 1)
      return skill_error(SkillErrorCode::REVISION_CONFLICT, prefix + "replace_text on '" + op.path + "' matched " +
                                                                std::to_string(n) +
                                                                " times; exactly one match is required");
    edits.push_back(Edit{at, at + op.old_text.size(), &op.new_text});
  }
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  for (size_t i = 1; i < edits.size(); ++i)
    if (edits[i].start < edits[i - 1].end) return invalid(prefix + "overlapping replace_text operations");
  std::string out;
  size_t done = 0;
  for (const auto& e : edits) {
    out.append(text.substr(done, e.start - done));
    out.append(*e.replacement);
    done = e.end;
  }
  out.append(text.substr(done));
  return out;
}

SkillResult<PatchOutput> apply_file_patch(Writer& writer, const records::mode::FilePatch& patch) {
  if (patch.replace_text.empty() && patch.put_file.empty() && patch.remove_file.empty())
    return invalid("operations must not be empty");
  TRY_ASSIGN(base, load_current_files(writer.db(), writer.blobs(), patch.scope, patch.slug));
  if (auto e = check_patch_base(base.revision, patch.expected_heads)) return *e;
  std::vector<StagedFile> files = base.files;

  for (const auto& op : patch.replace_text)
    if (!find_file(files, op.path)) return not_found("replace_text target '" + op.path + "' does not exist");
  for (const auto& path : patch.remove_file) {
    if (path == "SKILL.md") return invalid("SKILL.md cannot be removed");
    if (!find_file(files, path)) return not_found("remove_file target '" + path + "' does not exist");
  }
  const StagedFile* base_md = find_file(files, "SKILL.md");
  if (!base_md) return skill_error(SkillErrorCode::DB_ERROR, "package lacks SKILL.md");
  const std::string base_skill_md = bytes_text(*base_md);

  std::vector<std::string> edited_paths;
  for (const auto& op : patch.replace_text)
    if (std::find(edited_paths.begin(), edited_paths.end(), op.path) == edited_paths.end())
      edited_paths.push_back(op.path);
  for (const auto& path : edited_paths) {
    std::vector<ReplaceTextOp> ops;
    for (const auto& op : patch.replace_text)
      if (op.path == path) ops.push_back(op);
    StagedFile* file = find_file(files, path);
    TRY_ASSIGN(edited, apply_replacements(bytes_text(*file), ops, "file_patch"));
    file->content = text_bytes(edited);
  }

  for (const auto& put : patch.put_file) {
    auto bytes = records::base64_decode(put.bytes_base64);
    if (!bytes) return invalid("put_file base64 invalid: not standard padded base64");
    if (auto e = validate_relative_path(put.path)) return *e;
    if (is_reserved_path(put.path))
      return skill_error(SkillErrorCode::PATH_INVALID, "reserved path '" + put.path + "' rejected");
    if (StagedFile* existing = find_file(files, put.path)) {
      existing->content = text_bytes(*bytes);
      existing->executable = put.executable;
    } else {
      files.push_back(StagedFile{put.path, text_bytes(*bytes), put.executable});
    }
  }

  const std::set<std::string> removed(patch.remove_file.begin(), patch.remove_file.end());
  std::erase_if(files, [&](const StagedFile& f) { return removed.contains(f.path); });
  const StagedFile* new_md = find_file(files, "SKILL.md");
  if (!new_md) return invalid("package must keep its SKILL.md");
  if (auto e = guard_file_patch_definition(patch.slug, base_skill_md, bytes_text(*new_md), patch.policy_edit_consent))
    return *e;

  records::StagedSource content{std::move(files), records::source::Local{"file-patch"}, snapshot_of(base_skill_md)};
  return PatchOutput{std::move(base), std::move(content)};
}

namespace {

// A learned patch may change only the description and the "metadata" block; every other
// top-level frontmatter field must keep its source text.
SkillCheck guard_learned_header(const SkillFrontmatter& before, const SkillFrontmatter& after) {
  auto fields = [](const SkillFrontmatter& fm) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < fm.entries.size(); ++i) {
      const auto& key = fm.entries[i].key;
      if (key == "description" || key == "metadata") continue;
      size_t end = i + 1 < fm.entries.size() ? fm.entries[i + 1].key_offset : fm.header_end;
      out.emplace_back(key, fm.text.substr(fm.entries[i].key_offset, end - fm.entries[i].key_offset));
    }
    return out;
  };
  if (fields(before) != fields(after))
    return invalid("learned patch changed unrelated frontmatter; only the description and metadata may change");
  return std::nullopt;
}

}  // namespace

SkillResult<PatchOutput> apply_definition_patch(Writer& writer, const records::mode::DefinitionPatch& patch) {
  if (patch.operations.empty()) return invalid("operations must not be empty");
  for (const auto& op : patch.operations)
    if (op.path != "SKILL.md") return invalid("definition patches may only edit SKILL.md");
  TRY_ASSIGN(base, load_current_files(writer.db(), writer.blobs(), patch.scope, patch.slug));
  if (auto e = check_patch_base(base.revision, patch.expected_heads)) return *e;
  if (auto e = validate_base_read_receipt(writer.db(), writer.identity(), patch.scope, patch.slug, base.package_id,
                                          base.revision, patch.base_read_receipt_id))
    return *e;
  std::vector<StagedFile> files = base.files;
  StagedFile* md = find_file(files, "SKILL.md");
  if (!md) return skill_error(SkillErrorCode::DB_ERROR, "package lacks SKILL.md");
  const std::string base_text = bytes_text(*md);
  TRY_ASSIGN(new_text, apply_replacements(base_text, patch.operations, "definition_patch"));
  if (!base::utf8::is_valid(base_text))
    return skill_error(SkillErrorCode::FORMAT_INVALID, "current SKILL.md is not UTF-8");
  TRY_ASSIGN(before, parse_skill_frontmatter(base_text));
  if (!base::utf8::is_valid(new_text))
    return skill_error(SkillErrorCode::FORMAT_INVALID, "patched SKILL.md is not UTF-8");
  TRY_ASSIGN(after, parse_skill_frontmatter(new_text));
  TRY_ASSIGN(card, parse_skill_definition(patch.slug, after));
  (void)card;
  if (auto e = guard_learned_header(before, after)) return *e;
  md->content = text_bytes(new_text);

  records::StagedSource content{
      std::move(files),
      records::source::Learned{patch.archive_id + ":" + patch.proposal_id + ":" + patch.base_read_receipt_id},
      snapshot_of(base_text)};
  return PatchOutput{std::move(base), std::move(content)};
}

}  // namespace brisel::skills
