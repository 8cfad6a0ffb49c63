// Lets the store index stored skill revisions with this library's SKILL.md rules: the
// store's schema upgrade reads each revision's SKILL.md through a process-wide reader,
// and this installs the frontmatter parser and metadata-card rules as that reader.
// Programs call it once at start, before they open a store:
//
//   brisel::skills::install_skill_md_reader();
//   auto store = brisel::store::BriselStore::open(db_path);
#pragma once

namespace brisel::skills {

void install_skill_md_reader();

}  // namespace brisel::skills
