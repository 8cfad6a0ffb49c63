// The learning curator's read ledger for one run: which (skill, file) pairs it has read
// and the text it read, so that a write can require an earlier read of the same file.
//
//   curator_record_read(ledger, "deploy", "SKILL.md", text);
//   if (!curator_has_read(ledger, "deploy", "SKILL.md")) refuse();
//
// Nothing is ever removed during a run.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace brisel::mesh {

struct CuratorReadLedger {
  std::set<std::pair<std::string, std::string>> read;              // (skill, file path)
  std::map<std::pair<std::string, std::string>, std::string> texts;  // what was read
};

bool curator_has_read(const CuratorReadLedger& ledger, std::string_view skill, std::string_view path);
// Notes the pair as read and keeps `text` for it, replacing an earlier text of the pair.
void curator_record_read(CuratorReadLedger& ledger, std::string_view skill, std::string_view path,
                         std::string_view text);

}  // namespace brisel::mesh
