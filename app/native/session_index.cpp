#include "session_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_set>

#include "fast_line_scanner.hpp"
#include "file_status.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_paths.hpp"

namespace velinto::native {

IndexedSession IndexedSession::appending(EntryIndex entry, std::optional<FileVersion> version) const {
  IndexedSession next = *this;
  next.append(std::move(entry), version);
  return next;
}

void IndexedSession::append(EntryIndex entry, std::optional<FileVersion> version) {
  byId.set(entry.id, entries.size());
  leafId = entry.id;
  completeBytes = std::max(completeBytes, entry.offset + entry.length + 1);
  fileVersion = version;
  entries.push_back(std::move(entry));
}

const EntryIndex* IndexedSession::find(const std::string& id) const {
  auto it = byId.find(id);
  return it == byId.end() ? nullptr : &entries[it->second];
}

namespace NativeSessionStore {
namespace {

constexpr std::size_t kReadBuffer = 65536;
constexpr std::int64_t kTailFullIndexLimit = 524288;
constexpr std::int64_t kTailMaxWindow = 8388608;
constexpr std::int64_t kTailRenderableBudget = 6291456;
constexpr int kTailMinimumEntries = 12;
constexpr std::size_t kCacheCapacity = 16;

[[noreturn]] void fail(const std::string& message) { throw CommandFailure(message); }

std::string at(std::int64_t offset) { return std::to_string(offset); }

bool isBlankLine(std::string_view raw) {
  for (char c : raw) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// ---------------------------------------------------------------- record parser

// What one entry line holds, before it joins the index.
struct LineValues {
  std::optional<std::string> type, id, parentId, role, provider, modelId, model, thinkingLevel, firstKeptEntryId;
  bool hasParentKey = false;
  bool parentIsValid = false;  // a string or null
  bool versionIsThree = false;
  std::optional<std::string> cwd;
  bool native = false;
};

void finishEntry(const LineValues& v, std::string_view raw, std::int64_t lineStart, IndexedSession& s) {
  if (s.sessionId.empty() || !v.hasParentKey || !v.parentIsValid) fail("Missing session ancestry at byte " + at(lineStart) + ".");
  if (!s.byId.tryInsert(*v.id, s.entries.size())) fail("Duplicate session entry " + *v.id + ".");
  EntryIndex e;
  e.id = *v.id;
  e.parentId = v.parentId;
  e.type = *v.type;
  e.offset = lineStart;
  e.length = static_cast<std::int32_t>(raw.size());
  e.checksum = lineChecksum(raw);
  if (e.type == "message") {
    e.role = v.role;
    if (v.role && *v.role == "assistant") {
      e.provider = v.provider;
      e.modelId = v.model;
    }
  } else if (e.type == "model_change") {
    e.provider = v.provider;
    e.modelId = v.modelId;
  } else if (e.type == "thinking_level_change") {
    e.thinkingLevel = v.thinkingLevel;
  } else if (e.type == "compaction") {
    e.firstKeptEntryId = v.firstKeptEntryId;
  }
  s.leafId = e.id;
  s.entries.push_back(std::move(e));
}

void finishHeader(const LineValues& v, std::int64_t lineStart, IndexedSession& s) {
  if (!s.sessionId.empty() || !s.entries.empty()) fail("Unexpected session header at byte " + at(lineStart) + ".");
  if (!v.versionIsThree) fail("Session format must be migrated by Pi before Velinto can restore it.");
  s.sessionId = *v.id;
  s.cwd = v.cwd.value_or("");
  s.nativeOwned = v.native;
}

void checkIdentity(const LineValues& v, std::int64_t lineStart) {
  if (!v.type || !v.id || v.id->empty()) fail("Invalid session identity at byte " + at(lineStart) + ".");
}

std::optional<std::string> optString(const kc::Json* v) {
  if (v && v->is_string()) return v->text;
  return std::nullopt;
}

// The full parse: any valid JSON object.
void parseFull(std::string_view raw, std::int64_t lineStart, IndexedSession& s) {
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(raw, doc, error)) fail("Invalid session record at byte " + at(lineStart) + ": " + error);
  if (!doc.is_object()) fail("Invalid session record at byte " + at(lineStart) + ": Session record is not an object.");
  LineValues v;
  v.type = optString(lastMember(doc, "type"));
  v.id = optString(lastMember(doc, "id"));
  checkIdentity(v, lineStart);
  if (*v.type == "session") {
    const kc::Json* version = lastMember(doc, "version");
    v.versionIsThree = version && version->is_number() && version->number == 3;
    v.cwd = optString(lastMember(doc, "cwd"));
    const kc::Json* native = lastMember(doc, "native");
    v.native = native && native->is_true();
    finishHeader(v, lineStart, s);
    return;
  }
  const kc::Json* parent = lastMember(doc, "parentId");
  v.hasParentKey = parent != nullptr;
  v.parentIsValid = parent && (parent->is_string() || parent->is_null());
  v.parentId = optString(parent);
  if (const kc::Json* message = lastMember(doc, "message"); message && message->is_object()) {
    v.role = optString(lastMember(*message, "role"));
    v.provider = optString(lastMember(*message, "provider"));
    v.model = optString(lastMember(*message, "model"));
  }
  if (*v.type != "message") v.provider = optString(lastMember(doc, "provider"));
  v.modelId = optString(lastMember(doc, "modelId"));
  v.thinkingLevel = optString(lastMember(doc, "thinkingLevel"));
  v.firstKeptEntryId = optString(lastMember(doc, "firstKeptEntryId"));
  finishEntry(v, raw, lineStart, s);
}

// The fast path: the line scanner reads the index's members without building values.
// Answers false when the line needs the full parse (anything unusual, every error).
bool parseFast(std::string_view raw, std::int64_t lineStart, IndexedSession& s) {
  thread_local ScannedLine scanned;
  if (!FastSessionLineScanner::scan(raw, scanned)) return false;
  if (!scanned.type || !scanned.id || scanned.id->empty() || *scanned.type == "session") return false;
  LineValues v;
  v.type = std::move(scanned.type);
  v.id = std::move(scanned.id);
  v.hasParentKey = scanned.hasParentKey;
  v.parentIsValid = scanned.parentId.has_value() || scanned.parentIsNull;
  v.parentId = std::move(scanned.parentId);
  v.modelId = std::move(scanned.modelId);
  v.thinkingLevel = std::move(scanned.thinkingLevel);
  v.firstKeptEntryId = std::move(scanned.firstKeptEntryId);
  if (*v.type == "message") {
    v.role = std::move(scanned.role);
    v.provider = std::move(scanned.messageProvider);
    v.model = std::move(scanned.model);
  } else {
    v.provider = std::move(scanned.provider);
  }
  finishEntry(v, raw, lineStart, s);
  return true;
}

// ---------------------------------------------------------------- cache

struct CacheKeyHash {
  std::size_t operator()(const SessionIndexCacheKey& k) const {
    return std::hash<std::int64_t>()(k.dev) * 31 + std::hash<std::uint64_t>()(k.ino);
  }
};

struct SessionIndexCacheState {
  std::mutex lock;
  std::list<SessionIndexCacheKey> order;  // least recently used first
  std::unordered_map<SessionIndexCacheKey, IndexedSession, CacheKeyHash> sessions;

  void touch(const SessionIndexCacheKey& key) {
    order.remove(key);
    order.push_back(key);
  }
};

SessionIndexCacheState& cache() {
  static SessionIndexCacheState state;
  return state;
}

// ---------------------------------------------------------------- opening

struct OpenJournal {
  FileDescriptor fd;
  FileStatus status;
  std::string name;
};

void openJournal(const std::filesystem::path& file, OpenJournal& out) {
  out.name = fileName(file);
  int fd = openNoFollow(file, O_RDONLY);
  if (fd < 0) fail("Could not open session file " + out.name + ".");
  out.fd.reset(fd);
  auto st = fileStatus(fd);
  if (!st || !st->regular) fail("Session path is not a regular file.");
  out.status = *st;
}

void checkUnchanged(const OpenJournal& j) {
  auto now = fileStatus(j.fd.get());
  if (!now || !(*now == j.status)) fail("Session changed while indexing. Refresh to reopen it.");
}

// Where a full index starts: from nothing, or from a cached index of the same file.
enum class Start { fresh, resume, returnHit };

Start chooseStart(const OpenJournal& j, const IndexedSession& hit) {
  const std::int64_t size = j.status.size;
  if (hit.isTailOnly || !hit.complete) return Start::fresh;
  if (hit.completeBytes == size && hit.fileVersion && *hit.fileVersion == j.status.version) return Start::returnHit;
  if (hit.completeBytes > 0 && hit.completeBytes < size) {
    if (hit.entries.empty()) return Start::resume;
    const EntryIndex& last = hit.entries.back();
    if (last.length < 1 || last.offset + last.length > size) return Start::fresh;
    std::string bytes(static_cast<std::size_t>(last.length), '\0');
    try {
      preadAll(j.fd.get(), bytes.data(), bytes.size(), last.offset, j.name);
    } catch (const CommandFailure&) {
      return Start::fresh;  // a failed check read means: read from the start
    }
    if (last.checksum == 0 || lineChecksum(bytes) == last.checksum) return Start::resume;
    return Start::fresh;
  }
  return Start::fresh;
}

// Reads [start, size) in blocks, handing each complete line to the record parser. Returns
// the offset just after the last line feed.
std::int64_t readLines(const OpenJournal& j, IndexedSession& s, std::int64_t start, std::int64_t size) {
  std::vector<char> buffer(kReadBuffer);
  std::string carry;
  std::int64_t p = start;
  std::int64_t lineStart = start;
  while (p < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - p, kReadBuffer));
    ssize_t n;
    do {
      n = ::pread(j.fd.get(), buffer.data(), want, static_cast<off_t>(p));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) fail("Short read in session file " + j.name + ".");
    const char* data = buffer.data();
    std::size_t from = 0;
    const std::size_t got = static_cast<std::size_t>(n);
    while (from < got) {
      const void* nl = std::memchr(data + from, '\n', got - from);
      if (!nl) break;
      std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      if (carry.empty()) {
        parseEntryLine(std::string_view(data + from, lf - from), lineStart, s, true);
      } else {
        carry.append(data + from, lf - from);
        parseEntryLine(carry, lineStart, s, true);
        carry.clear();
      }
      lineStart = p + static_cast<std::int64_t>(lf) + 1;
      from = lf + 1;
    }
    if (p == start && start == 0 && got < static_cast<std::size_t>(size)) {
      // Size the tables from the first block's line density, so a large journal is not
      // moved and rehashed again and again while it grows.
      const double perByte = static_cast<double>(s.entries.size() + 1) / static_cast<double>(got);
      const auto expected = static_cast<std::size_t>(perByte * static_cast<double>(size) * 1.1) + 16;
      s.entries.reserve(expected);
      s.byId.reserve(expected);
    }
    carry.append(data + from, got - from);
    if (static_cast<std::int64_t>(carry.size()) >= kMaxRecordLength) {
      fail("Invalid session record length at byte " + at(lineStart) + ".");
    }
    p += static_cast<std::int64_t>(got);
  }

  return lineStart;
}

}  // namespace

const std::set<std::string, std::less<>>& renderableTypes() {
  static const std::set<std::string, std::less<>> kTypes = {"message", "compaction", "branch_summary",
                                                            "custom_message", "custom"};
  return kTypes;
}

void parseEntryLine(std::string_view raw, std::int64_t lineStart, IndexedSession& session, bool allowFastPath) {
  if (isBlankLine(raw)) return;
  if (raw.size() >= static_cast<std::size_t>(kMaxRecordLength)) {
    fail("Invalid session record length at byte " + at(lineStart) + ".");
  }
  if (allowFastPath && !session.sessionId.empty() && parseFast(raw, lineStart, session)) return;
  parseFull(raw, lineStart, session);
}

void preadAll(int fd, char* into, std::size_t count, std::int64_t offset, const std::string& name) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Short read in session file " + name + ".");
    done += static_cast<std::size_t>(n);
  }
}

std::optional<IndexedSession> cachedIndex(SessionIndexCacheKey key) {
  auto& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.sessions.find(key);
  if (it == c.sessions.end()) return std::nullopt;
  c.touch(key);
  return it->second;
}

void storeInCache(const IndexedSession& session) {
  if (session.isTailOnly) return;
  auto& c = cache();
  SessionIndexCacheKey key{session.dev, session.ino};
  std::lock_guard<std::mutex> guard(c.lock);
  c.sessions.insert_or_assign(key, session);
  c.touch(key);
  while (c.order.size() > kCacheCapacity) {
    c.sessions.erase(c.order.front());
    c.order.pop_front();
  }
}

void dropFromCache(SessionIndexCacheKey key) {
  auto& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.sessions.erase(key)) c.order.remove(key);
}

void clearIndexCache() {
  auto& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  c.sessions.clear();
  c.order.clear();
}

std::size_t indexCacheSize() {
  auto& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.sessions.size();
}

IndexedSession index(const std::filesystem::path& file) {
  OpenJournal j;
  openJournal(file, j);
  const std::int64_t size = j.status.size;

  IndexedSession s;
  std::int64_t start = 0;
  bool resumed = false;
  if (auto hit = cachedIndex({j.status.dev, j.status.ino})) {
    switch (chooseStart(j, *hit)) {
      case Start::returnHit:
        if (hit->file != file) {
          hit->file = file;
          hit->completeBytes = size;
          hit->complete = true;
          hit->fileVersion = j.status.version;
          hit->isTailOnly = false;
          hit->tailStartOffset = 0;
          storeInCache(*hit);
        }
        registerSessionPath(hit->sessionId, file, std::nullopt);
        return std::move(*hit);
      case Start::resume:
        s = std::move(*hit);
        start = s.completeBytes;
        resumed = true;
        dropFromCache({j.status.dev, j.status.ino});  // so the tables grow in place
        break;
      case Start::fresh:
        break;
    }
  }

  // A failed resume puts the cached index back as it was: nothing fails into the cache.
  const std::size_t resumedCount = s.entries.size();
  const std::optional<std::string> resumedLeaf = s.leafId;
  std::int64_t lineStart = start;
  try {
    lineStart = readLines(j, s, start, size);
    if (s.sessionId.empty()) fail("Session header is missing.");
    checkUnchanged(j);
  } catch (...) {
    if (resumed) {
      for (std::size_t i = resumedCount; i < s.entries.size(); ++i) s.byId.erase(s.entries[i].id);
      s.entries.truncate(resumedCount);
      s.leafId = resumedLeaf;
      storeInCache(s);
    }
    throw;
  }
  s.file = file;
  s.dev = j.status.dev;
  s.ino = j.status.ino;
  s.completeBytes = lineStart;
  s.complete = lineStart == size;
  s.fileVersion = j.status.version;
  s.isTailOnly = false;
  s.tailStartOffset = 0;
  storeInCache(s);
  registerSessionPath(s.sessionId, file, std::nullopt);
  return s;
}

IndexedSession indexTail(const std::filesystem::path& file, int targetEntries) {
  OpenJournal j;
  openJournal(file, j);
  const std::int64_t size = j.status.size;
  if (size < 1) fail("Session header is missing.");
  if (auto hit = cachedIndex({j.status.dev, j.status.ino}); hit && hit->complete && hit->completeBytes <= size) {
    return index(file);
  }
  if (size <= kTailFullIndexLimit) return index(file);

  std::string head(static_cast<std::size_t>(std::min<std::int64_t>(size, kReadBuffer)), '\0');
  preadAll(j.fd.get(), head.data(), head.size(), 0, j.name);
  std::size_t firstLf = head.find('\n');
  if (firstLf == std::string::npos) return index(file);
  IndexedSession s;
  parseEntryLine(std::string_view(head.data(), firstLf), 0, s, false);
  if (s.sessionId.empty()) fail("Session header is missing.");
  const std::int64_t headerEnd = static_cast<std::int64_t>(firstLf) + 1;

  std::int64_t window = kTailFullIndexLimit;
  std::string bytes;
  bool tailOnly = false;
  std::int64_t tailStart = 0;
  for (;;) {
    const std::int64_t windowStart = size - window;
    if (windowStart <= headerEnd) return index(file);
    bytes.resize(static_cast<std::size_t>(window));
    preadAll(j.fd.get(), bytes.data(), bytes.size(), windowStart, j.name);
    s.entries.clear();
    s.byId.clear();
    s.leafId.reset();
    auto grow = [&] { window = std::min(window * 2, kTailMaxWindow); };
    std::size_t first = bytes.find('\n');
    if (first == std::string::npos) {
      if (window >= kTailMaxWindow) return index(file);
      grow();
      continue;
    }
    tailStart = windowStart + static_cast<std::int64_t>(first) + 1;
    std::size_t from = first + 1;
    std::int64_t completeAt = tailStart;
    for (;;) {
      std::size_t lf = bytes.find('\n', from);
      if (lf == std::string::npos) break;
      parseEntryLine(std::string_view(bytes.data() + from, lf - from), windowStart + static_cast<std::int64_t>(from), s,
                     true);
      from = lf + 1;
      completeAt = windowStart + static_cast<std::int64_t>(from);
    }
    s.completeBytes = completeAt;

    if (!s.leafId) {
      if (targetEntries < 1 || window >= kTailMaxWindow) return index(file);
      grow();
      continue;
    }
    // Walk the current branch back from the leaf.
    int walked = 0;
    std::int64_t renderableBytes = 0;
    std::unordered_set<std::string> visited;
    std::string current = *s.leafId;
    bool decided = false;
    const int wanted = std::max(targetEntries, 1);
    for (;;) {
      auto it = s.byId.find(current);
      if (it == s.byId.end() || !visited.insert(current).second) break;  // budget rule
      const EntryIndex& e = s.entries[it->second];
      if (renderableTypes().count(e.type)) renderableBytes += e.length;
      if (!e.parentId) {
        tailOnly = false;
        decided = true;
        break;
      }
      if (walked == wanted - 1) {
        if (targetEntries < kTailMinimumEntries) return index(file);
        tailOnly = true;
        decided = true;
        break;
      }
      ++walked;
      current = *e.parentId;
      if (renderableBytes >= kTailRenderableBudget) break;
    }
    if (decided) break;
    if (window >= kTailMaxWindow) {
      if (walked >= kTailMinimumEntries) {
        tailOnly = true;
        break;
      }
      return index(file);
    }
    grow();
  }

  checkUnchanged(j);
  s.file = file;
  s.dev = j.status.dev;
  s.ino = j.status.ino;
  s.complete = s.completeBytes == size;
  s.fileVersion = j.status.version;
  s.isTailOnly = tailOnly;
  s.tailStartOffset = tailStart;
  registerSessionPath(s.sessionId, file, std::nullopt);
  return s;
}

kc::Json readEntryObject(int fd, const std::filesystem::path& file, const IndexedSession& session,
                         const EntryIndex& item) {
  const std::string name = fileName(file);
  auto st = fileStatus(fd);
  if (!st || !st->regular || st->dev != session.dev || st->ino != session.ino || st->size < session.completeBytes) {
    fail("Session " + name + " changed. Refresh to reopen it.");
  }
  if (item.offset < 0 || item.length < 1 || item.offset + item.length > session.completeBytes) {
    fail("Session entry " + item.id + " lies outside the complete snapshot of " + name + ".");
  }
  std::string bytes(static_cast<std::size_t>(item.length), '\0');
  preadAll(fd, bytes.data(), bytes.size(), item.offset, name);
  if (item.checksum != 0 && lineChecksum(bytes) != item.checksum) {
    fail("Session entry " + item.id + " content changed in " + name + ".");
  }
  kc::Json doc;
  std::string error;
  const std::string* id = nullptr;
  const std::string* type = nullptr;
  if (kc::parse_json(bytes, doc, error) && doc.is_object()) {
    id = stringMember(doc, "id");
    type = stringMember(doc, "type");
  }
  if (!id || !type || *id != item.id || *type != item.type) {
    fail("Session entry " + item.id + " in " + name + " is invalid or modified.");
  }
  return doc;
}

kc::Json readEntry(const IndexedSession& session, const EntryIndex& item) {
  FileDescriptor fd(openNoFollow(session.file, O_RDONLY));
  if (!fd.valid()) fail("Could not open session file " + fileName(session.file) + ".");
  return readEntryObject(fd.get(), session.file, session, item);
}

bool skipValue(const char*& cursor, const char* end) {
  const char* p = cursor;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p >= end) return false;
  auto skipString = [&](const char* open) -> const char* {
    const char* q = open + 1;
    for (;;) {
      const void* found = std::memchr(q, '"', static_cast<std::size_t>(end - q));
      if (!found) return nullptr;
      const char* mark = static_cast<const char*>(found);
      std::size_t backslashes = 0;
      for (const char* b = mark; b > open + 1 && b[-1] == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) return mark + 1;
      q = mark + 1;
    }
  };
  if (*p == '"') {
    const char* after = skipString(p);
    if (!after) return false;
    cursor = after;
    return true;
  }
  if (*p != '[' && *p != '{') {
    const char* q = p;
    while (q < end && *q != ' ' && *q != '\t' && *q != '\n' && *q != '\r' && *q != ',' && *q != '}' && *q != ']') ++q;
    if (q == p) return false;
    cursor = q;
    return true;
  }
  int depth = 0;
  const char* q = p;
  while (q < end) {
    char c = *q;
    if (c == '"') {
      const char* after = skipString(q);
      if (!after) return false;
      q = after;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (--depth == 0) {
        cursor = q + 1;
        return true;
      }
    }
    ++q;
  }
  return false;
}

}  // namespace NativeSessionStore
}  // namespace velinto::native
