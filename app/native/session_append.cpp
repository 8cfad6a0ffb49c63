#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// A torn tail older than this was left by a writer that died: a write in progress
// updates the modification time when it starts, and no single append takes this long.
constexpr std::chrono::seconds kTornTailQuietPeriod{2};

bool olderThanQuietPeriod(const FileVersion& v) {
  using namespace std::chrono;
  const auto modified = system_clock::time_point(seconds(v.modifiedSeconds) + nanoseconds(v.modifiedNanoseconds));
  return system_clock::now() - modified >= kTornTailQuietPeriod;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A writer killed in the middle of an append leaves part of a record after the last line
// feed. That record was never acknowledged (an append is acknowledged only after its
// line feed is written and synced), so it is cut off, under the append lock, once it has
// been left alone for the quiet period; its bytes are kept beside the journal first, in
// "<journal>.<offset>.<random>.torn". Returns the journal's status after the cut.
//
// Refused, with the journal untouched: a tail that is still young (another writer that
// skips the lock may be writing it right now), a file that changed since it was indexed,
// and a tail that is a whole JSON value missing only its line feed (not torn: someone
// else's record).
FileStatus cutTornTail(int fd, const IndexedSession& session, const std::string& name) {
  const std::string refusal = "Session " + name + " has an incomplete trailing record at byte " +
                              std::to_string(session.completeBytes) + ". Its contents were preserved.";
  auto now = fileStatus(fd);
  if (!now || !now->regular || now->dev != session.dev || now->ino != session.ino || !session.fileVersion ||
      !(*session.fileVersion == now->version) || now->size <= session.completeBytes) {
    throw CommandFailure("Session file " + name + " changed on disk. Refresh before appending.");
  }
  if (!olderThanQuietPeriod(now->version)) throw CommandFailure(refusal);
  std::string tail(static_cast<std::size_t>(now->size - session.completeBytes), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, session.completeBytes + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw CommandFailure(refusal);
    got += static_cast<std::size_t>(n);
  }
  kc::Json whole;
  std::string parseError;
  if (tail.find('\n') != std::string::npos || kc::parse_json(tail, whole, parseError)) throw CommandFailure(refusal);

  const std::filesystem::path kept = session.file.parent_path() / (name + "." + std::to_string(session.completeBytes) +
                                                                    "." + newEntryId() + ".torn");
  FileDescriptor side(::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!side.valid() || !writeAll(side.get(), tail) || ::fsync(side.get()) != 0) {
    const int err = errno;
    if (side.valid()) ::unlink(kept.c_str());
    throw CommandFailure(refusal + " Its torn record could not be set aside: " + systemText(err) + ".");
  }
  FileDescriptor folder(::open(session.file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  if (::ftruncate(fd, session.completeBytes) != 0 || ::fsync(fd) != 0) {
    throw CommandFailure("Could not remove the incomplete trailing record of session " + name + ": " +
                         systemText(errno) + ". Refresh before appending.");
  }
  auto after = fileStatus(fd);
  if (!after) throw CommandFailure("Session file " + name + " changed on disk. Refresh before appending.");
  return *after;
}

}  // namespace

IndexedSession appendEntry(IndexedSession session, const std::string& type, const kc::Json& fields) {
  const std::string name = fileName(session.file);
  FileDescriptor fd(openNoFollow(session.file, O_RDWR | O_APPEND));
  if (!fd.valid()) throw CommandFailure("Could not open session " + name + " for append.");
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw CommandFailure("Could not lock session " + name + ".");
  FileLock lock(fd.get());

  if (!session.complete) {
    const FileStatus cut = cutTornTail(fd.get(), session, name);
    session.complete = true;
    session.fileVersion = cut.version;
  }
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
