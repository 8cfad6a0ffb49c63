#include "engine/mesh/curator_reads.hpp"

namespace brisel::mesh {

bool curator_has_read(const CuratorReadLedger& ledger, std::string_view skill, std::string_view path) {
  return ledger.read.contains({std::string(skill), std::string(path)});
}

void curator_record_read(CuratorReadLedger& ledger, std::string_view skill, std::string_view path,
                         std::string_view text) {
  std::pair<std::string, std::string> key{std::string(skill), std::string(path)};
  ledger.read.insert(key);
  ledger.texts.insert_or_assign(std::move(key), std::string(text));
}

}  // namespace brisel::mesh
