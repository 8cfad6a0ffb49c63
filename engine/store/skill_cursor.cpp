#include "engine/store/skill_cursor.hpp"

#include "engine/records/skill_records.hpp"

namespace brisel::store {

std::string next_skill_cursor(std::string_view fingerprint, uint64_t offset) {
  return records::encode_cursor_token(records::Cursor{std::string(fingerprint), records::Usize{offset}});
}

SkillResult<uint64_t> skill_cursor_offset(const records::Value& request, std::string_view fingerprint) {
  const records::Value* text = request.is_object() ? request.find("cursor") : nullptr;
  if (!text || !text->is_string()) return uint64_t{0};
  // The decoder's own message stays inside: the caller only learns the cursor is bad.
  auto cursor = records::decode_cursor_token(text->as_string());
  if (!cursor) return SkillError::make(SkillErrorCode::CURSOR_STALE, "cursor is malformed");
  if (cursor->fingerprint != fingerprint)
    return SkillError::make(SkillErrorCode::CURSOR_STALE,
                            "cursor no longer matches query, context or catalog generation");
  return cursor->offset.value;
}

}  // namespace brisel::store
