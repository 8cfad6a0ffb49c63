#include "engine/board/source_inspection.hpp"

#include "base/utf8.hpp"
#include "engine/board/source_identity.hpp"

namespace brisel::board {

using records::Value;

base::Result<Value> inspect_source_identity(const std::string& path) {
  if (!base::utf8::is_valid(path)) return base::Error{"BOARD_FAILURE", "path contains invalid UTF-8 characters"};
  auto measured = measure_session_source(path);
  if (!measured) return measured.error();
  if (auto same = check_source_unchanged(path, *measured); !same) return same.error();
  const SourceIdentity& id = measured->identity;
  Value identity = Value::object();
  identity.set("birthNanoseconds", id.birthNanoseconds);
  identity.set("birthSeconds", id.birthSeconds);
  identity.set("filesystemUuid", id.filesystemUuid.str());
  identity.set("headerDigest", id.headerDigest);
  identity.set("inode", id.inode);
  Value record = Value::object();
  record.set("sessionId", measured->header_session_id);
  record.set("sourceDevice", measured->device);
  record.set("sourceIdentity", std::move(identity));
  record.set("sourceInode", measured->inode);
  record.set("sourcePath", path);
  return record;
}

}  // namespace brisel::board
