// The byte-offset index of a session journal: where each entry's line lies, its checksum,
// the entry tree, and the few values readers need without reading a line again. Indexes
// are values: an append returns a new one that the caller keeps.
//
//   auto s = NativeSessionStore::index("/home/ana/.pi/agent/sessions/--x--/a_b.jsonl");
//   auto tail = NativeSessionStore::indexTail(path, 120);   // newest part of a big file
//   kc::Json entry = NativeSessionStore::readEntry(s, s.entries.back());
//
// Every failure is a CommandFailure with the sentence the user sees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "shared_table.hpp"

namespace velinto::native {

struct FileVersion {
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct EntryIndex {
  std::string id;
  std::optional<std::string> parentId;  // absent for JSON null
  std::string type;
  std::int64_t offset = 0;  // first byte of the line
  std::int32_t length = 0;  // without the line feed
  std::uint64_t checksum = 0;  // 0: unknown, read without verification
  std::optional<std::string> role;
  std::optional<std::string> provider;
  std::optional<std::string> modelId;
  std::optional<std::string> thinkingLevel;
  std::optional<std::string> firstKeptEntryId;
};

struct IndexedSession {
  std::filesystem::path file;
  std::int64_t dev = 0;  // device numbers exceed 32 bits on Linux
  std::uint64_t ino = 0;
  std::string sessionId;
  std::string cwd;
  std::optional<std::string> leafId;
  SharedVector<EntryIndex> entries;  // copies share the table until one changes it
  SharedIdMap byId;
  std::int64_t completeBytes = 0;
  bool complete = false;
  bool nativeOwned = false;
  std::optional<FileVersion> fileVersion;
  bool isTailOnly = false;
  std::int64_t tailStartOffset = 0;

  // This index extended by one appended entry (see the journal appends).
  IndexedSession appending(EntryIndex entry, std::optional<FileVersion> version) const;
  // The same change made to this value; cheap when no other copy shares its tables.
  void append(EntryIndex entry, std::optional<FileVersion> version);
  const EntryIndex* find(const std::string& id) const;
};

namespace NativeSessionStore {

// The entry types a conversation view draws.
const std::set<std::string, std::less<>>& renderableTypes();

// Reads the whole journal, or only what was appended since a cached full index of the
// same file. Never tail-only.
IndexedSession index(const std::filesystem::path& file);

// Reads only the end of a large journal: enough to show `targetEntries` entries of the
// current branch. Falls back to the full index where the tail cannot decide.
IndexedSession indexTail(const std::filesystem::path& file, int targetEntries);

// Validates one line (without its line feed) at `lineStart` and adds it to `session`: a
// header sets the header values, an entry is appended and becomes the leaf, a blank
// line changes nothing. Throws the record failures of the journal format.
void parseEntryLine(std::string_view raw, std::int64_t lineStart, IndexedSession& session, bool allowFastPath);

// Reads exactly `count` bytes at `offset`, retrying interrupted reads.
// Throws "Short read in session file <name>.".
void preadAll(int fd, char* into, std::size_t count, std::int64_t offset, const std::string& name);

// Reads and checks one indexed entry from an open journal: identity and size of the file,
// the byte range, the checksum, and the id and type of the object read.
kc::Json readEntryObject(int fd, const std::filesystem::path& file, const IndexedSession& session,
                         const EntryIndex& item);
// The same, opening and closing the file for this one read.
kc::Json readEntry(const IndexedSession& session, const EntryIndex& item);

// Value skipping of the fast line scanner: moves `cursor` past one JSON value; false when
// there is none before `end`.
bool skipValue(const char*& cursor, const char* end);

// The process-wide cache of full indexes, keyed by device and inode (16 at most).
struct SessionIndexCacheKey {
  std::int64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const SessionIndexCacheKey&, const SessionIndexCacheKey&) = default;
};
std::optional<IndexedSession> cachedIndex(SessionIndexCacheKey key);
void storeInCache(const IndexedSession& session);  // ignores tail-only indexes
// Drops the cached index of a file (its next store replaces it anyway), so that the one
// copy about to grow does not have to duplicate the tables it shares with the cache.
void dropFromCache(SessionIndexCacheKey key);
void clearIndexCache();                            // for tests
std::size_t indexCacheSize();

}  // namespace NativeSessionStore
}  // namespace velinto::native
