// The two write modes that change a package relative to its current revision: a file
// patch edits, adds and removes files; a definition patch edits only SKILL.md and must
// show that its author read exactly the base revision. Both turn the request into the full
// content of the next revision, which the writer then assembles like any other content.
//
//   auto out = skills::apply_file_patch(writer, patch);   // base + patched StagedSource
#pragma once

#include "engine/skills/skill_writer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace brisel::skills {

// The package's single current content head and its files (path order).
struct BaseFiles {
  std::string package_id;
  std::string revision;
  std::vector<records::StagedFile> files;
};
// NOT_FOUND_OR_DENIED when there is no package or no single content head; blob errors
// (BLOBS_PENDING, MATERIALIZATION_TAMPERED) pass through.
SkillResult<BaseFiles> load_current_files(base::sqlite::Database& db, const SkillBlobStore& blobs,
                                          const records::SkillScope& scope, std::string_view name);

// REVISION_CONFLICT "patch base must be the single current content head declared in
// expected_heads" (details {"base_head"}) unless expected_heads is exactly [base].
SkillCheck check_patch_base(const std::string& base_revision, const std::vector<records::Blake3Digest>& expected);

// Applies the replacements of one file at once: each old_text must occur exactly once in
// the original text, the edits must not overlap, and an edit whose old and new texts are
// equal is skipped. Messages begin with `label` ("file_patch" or "definition_patch").
SkillResult<std::string> apply_replacements(std::string_view text, const std::vector<records::ReplaceTextOp>& ops,
                                            std::string_view label);

struct PatchOutput {
  BaseFiles base;
  records::StagedSource content;
};
SkillResult<PatchOutput> apply_file_patch(Writer& writer, const records::mode::FilePatch& patch);
SkillResult<PatchOutput> apply_definition_patch(Writer& writer, const records::mode::DefinitionPatch& patch);

}  // namespace brisel::skills
