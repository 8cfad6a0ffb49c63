#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_status.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_runtime.hpp"

namespace velinto::native::NativeSessionRuntime {
namespace {

// Holds the exclusive lock while it lives; released before the descriptor closes.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

std::string systemText(int err) { return std::strerror(err); }

std::optional<std::string> stringOf(const kc::Json& object, std::string_view key) {
  if (const std::string* s = stringMember(object, key)) return *s;
  return std::nullopt;
}

EntryIndex indexItem(const kc::Json& payload, const std::string& id, const std::optional<std::string>& parent,
                     const std::string& type, std::int64_t offset, const std::string& record) {
  EntryIndex e;
  e.id = id;
  e.parentId = parent;
  e.type = type;
  e.offset = offset;
  e.length = static_cast<std::int32_t>(record.size());
  e.checksum = lineChecksum(record);
  const kc::Json* message = lastMember(payload, "message");
  if (type == "message" && message && message->is_object()) {
    e.role = stringOf(*message, "role");
    if (e.role && *e.role == "assistant") {
      e.provider = stringOf(*message, "provider");
      e.modelId = stringOf(*message, "model");
    }
  }
  if (type == "model_change") {
    e.provider = stringOf(payload, "provider");
    e.modelId = stringOf(payload, "modelId");
  }
  if (type == "thinking_level_change") e.thinkingLevel = stringOf(payload, "thinkingLevel");
  if (type == "compaction") e.firstKeptEntryId = stringOf(payload, "firstKeptEntryId");
  return e;
}

}  // namespace

IndexedSession appendEntry(IndexedSession session, const std::string& type, const kc::Json& fields) {
  const std::string name = fileName(session.file);
  if (!session.complete) {
    throw CommandFailure("Session " + name + " has an incomplete trailing record at byte " +
                         std::to_string(session.completeBytes) + ". Its contents were preserved.");
  }
  FileDescriptor fd(openNoFollow(session.file, O_RDWR | O_APPEND));
  if (!fd.valid()) throw CommandFailure("Could not open session " + name + " for append.");
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw CommandFailure("Could not lock session " + name + ".");
  FileLock lock(fd.get());

  auto before = fileStatus(fd.get());
  if (!before || !before->regular || before->dev != session.dev || before->ino != session.ino ||
      before->size != session.completeBytes || !session.fileVersion || !(*session.fileVersion == before->version)) {
    throw CommandFailure("Session file " + name + " changed on disk. Refresh before appending.");
  }

  std::string id = newEntryId();
  while (session.byId.count(id)) id = newEntryId();
  kc::Json payload = fields.is_object() ? fields : kc::Json::object();
  // The envelope is the writer's: these keys replace whatever the caller put there.
  for (const char* key : {"type", "id", "parentId", "timestamp"}) {
    while (payload.remove(key)) {
    }
  }
  payload.put("type", kc::Json::string_value(type));
  payload.put("id", kc::Json::string_value(id));
  payload.put("parentId", session.leafId ? kc::Json::string_value(*session.leafId) : kc::Json());
  payload.put("timestamp", kc::Json::string_value(journalTimestampNow()));
  if (type == "compaction") {
    const std::string* kept = stringMember(payload, "firstKeptEntryId");
    if (!kept || kept->empty()) {
      while (payload.remove("firstKeptEntryId")) {
      }
      payload.put("firstKeptEntryId", kc::Json::string_value(id));
    }
  }

  std::string record = writeRecord(payload);
  if (static_cast<std::int64_t>(record.size()) >= kMaxRecordLength) {
    throw CommandFailure("Session entry " + id + " is too large to index.");
  }
  std::string line = record + "\n";
  ssize_t written;
  do {
    written = ::write(fd.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
    std::string detail = written < 0 ? systemText(errno) : "short write of " + std::to_string(written) + " bytes";
    throw CommandFailure("Failed to write " + type + " entry " + id + ": " + detail +
                         ". Journal contents were preserved; refresh before retrying.");
  }
  if (::fsync(fd.get()) != 0) {
    throw CommittedEntryFailure(id, "Entry " + id + " was written but could not be synced: " + systemText(errno) +
                                        ". Its durability is unknown; refresh the session before retrying.");
  }
  auto after = fileStatus(fd.get());
  if (!after) {
    throw CommittedEntryFailure(id, "Entry " + id + " was written, but its journal could not be checked: " +
                                        systemText(errno) + ". Refresh before continuing.");
  }
  if (after->dev != before->dev || after->ino != before->ino ||
      after->size != before->size + static_cast<std::int64_t>(line.size())) {
    throw CommittedEntryFailure(id, "Entry " + id +
                                        " was written, but the session changed concurrently. Refresh before continuing.");
  }

  EntryIndex item = indexItem(payload, id, session.leafId, type, before->size, record);
  // The cache's copy is replaced below; dropping it first lets the tables grow in place.
  NativeSessionStore::dropFromCache({session.dev, session.ino});
  session.append(std::move(item), after->version);
  NativeSessionStore::storeInCache(session);  // still under the file lock
  return session;
}

}  // namespace velinto::native::NativeSessionRuntime
