#include "engine/skills/revision_digest.hpp"

#include "engine/skills/canonical_json.hpp"
#include "engine/skills/skill_scope.hpp"

#include <algorithm>

namespace brisel::skills {

SkillResult<Digest> revision_digest(const records::PackageRevision& revision) {
  std::vector<std::string> parents;
  for (const auto& p : revision.parents) parents.push_back(p.text);
  std::sort(parents.begin(), parents.end());
  records::Value value = records::encode_value(revision);
  records::Value::Array sorted;
  for (auto& p : parents) sorted.emplace_back(std::move(p));
  value.set("parents", records::Value(std::move(sorted)));
  if (revision.kind == records::RevisionKind::tombstone) value.set("manifest_digest", nullptr);
  auto canonical = encode_canonical_skill_json(value);
  if (auto* e = std::get_if<SkillError>(&canonical)) return *e;
  return Digest::from_domain(domain_tag::kRevision, std::get<std::string>(canonical));
}

SkillResult<records::SkillScope> revision_scope(const records::PackageRevision& revision) {
  records::Value object = records::Value::object();
  object.set("kind", revision.scope_kind);
  for (const char* member : {"user_id", "team_id", "project_id"}) object.set(member, nullptr);
  const std::string& kind = revision.scope_kind;
  if (kind == "personal") object.set("user_id", revision.scope_id);
  if (kind == "team") object.set("team_id", revision.scope_id);
  if (kind == "project") object.set("project_id", revision.scope_id);
  return skill_scope_from_json(object);
}

}  // namespace brisel::skills
