#include "output_bounding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "anthropic_messages.hpp"
#include "app/settings/text.hpp"
#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

constexpr std::size_t kIngestionThreshold = 32000;
constexpr std::size_t kIngestionHead = 16000;
constexpr std::size_t kIngestionTail = 8000;
constexpr std::size_t kContextCap = 160000;
constexpr std::size_t kContextHead = 80000;
constexpr std::size_t kContextTail = 40000;
constexpr std::size_t kCharacterSplit = 120000;
constexpr std::size_t kRecallBudget = 12288;
constexpr std::size_t kPageLineCap = 12224;
constexpr std::size_t kGrepLineCap = 2048;
constexpr std::size_t kArchiveReadLimit = std::size_t{1} << 30;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t scalarCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !isContinuation(c);
  return n;
}

// Byte offset just after the first `n` scalars.
std::size_t headBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && isContinuation(s[i])) ++i;
    --n;
  }
  return i;
}

// Byte offset where the last `n` scalars begin.
std::size_t tailStart(std::string_view s, std::size_t n) {
  std::size_t i = s.size();
  while (i > 0 && n > 0) {
    --i;
    while (i > 0 && isContinuation(s[i])) --i;
    --n;
  }
  return i;
}

// The longest run of whole scalars from the start within `maxBytes`.
std::size_t headWithin(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s.size();
  std::size_t i = maxBytes;
  while (i > 0 && isContinuation(s[i])) --i;
  return i;
}

// Where the longest run of whole scalars at the end within `maxBytes` begins.
std::size_t tailWithin(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return 0;
  std::size_t i = s.size() - maxBytes;
  while (i < s.size() && isContinuation(s[i])) ++i;
  return i;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool plainFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string numbered(std::size_t number, std::string_view line, std::size_t cap) {
  return NSR::truncateUTF8Bytes(std::to_string(number) + ": " + std::string(line), cap);
}

std::optional<std::string> journalEntryText(const std::filesystem::path& file, const std::string& id) {
  IndexedSession session = NativeSessionStore::index(file);
  const EntryIndex* item = session.find(id);
  if (!item) return std::nullopt;
  kc::Json entry = NativeSessionStore::readEntry(session, *item);
  if (const kc::Json* message = lastMember(entry, "message"); message && message->is_object()) {
    return NSR::extractText(lastMember(*message, "content"));
  }
  return NSR::extractText(lastMember(entry, "content"));
}

}  // namespace

bool NSR::isValidObsArchiveId(const std::string& id) {
  if (id.rfind("obs_", 0) != 0) return false;
  std::string rest = id.substr(4);
  if (rest.size() < 16 || rest.size() > 32) return false;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string NSR::truncateUTF8Bytes(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  return text.substr(0, headWithin(text, maxBytes)) + "\xE2\x80\xA6";
}

std::string NSR::observationId(const std::string& toolCallId, const std::string& output) {
  std::string seed = toolCallId;
  seed.push_back('\0');
  seed += std::to_string(output.size());
  seed.push_back('\0');
  seed += output.substr(0, headBytes(output, 256));
  base::digest::Sha256 h;
  h.update(seed);
  auto digest = h.finish();
  std::string id = "obs_";
  char hex[3];
  for (std::size_t i = 0; i < 12; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(digest[i]));
    id += hex;
  }
  return id;
}

std::optional<std::filesystem::path> NSR::observationArchive(const std::filesystem::path& sessionFile,
                                                             const std::string& sessionId, const std::string& id) {
  if (!plainFolderName(sessionId) || !isValidObsArchiveId(id)) return std::nullopt;
  return sessionFile.parent_path() / "kestrum-obs" / sessionId / (id + ".txt");
}

std::string NSR::applyBoundedToolIngestion(const std::string& text, const std::string& toolName,
                                           const std::string& toolCallId, const IndexedSession& session) {
  if (settings::lower(toolName) == "obs_recall") return text;
  const std::size_t count = scalarCount(text);
  if (count <= kIngestionThreshold) return text;
  const std::string id = observationId(toolCallId, text);
  auto archive = observationArchive(session.file, session.sessionId, id);
  if (!archive) return text;
  if (!base::create_private_dir(archive->parent_path())) return text;
  if (!base::write_private_file(*archive, text)) return text;
  ::chmod(archive->c_str(), 0600);

  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  const std::size_t middle = count > kIngestionHead + kIngestionTail ? count - kIngestionHead - kIngestionTail : 0;
  std::string out = text.substr(0, headBytes(text, kIngestionHead));
  out += "\n\n[kestrum bounded ingestion: " + toolName + " returned " + std::to_string(count) + " chars (" +
         std::to_string(lines) + " lines); " + std::to_string(middle) +
         " middle chars archived. Recall pages or grep with obs_recall({ id: \"" + id +
         "\", offset: 1, limit: 200 }) or obs_recall({ id: \"" + id + "\", grep: \"...\" }).]\n\n";
  out += text.substr(tailStart(text, kIngestionTail));
  return out;
}

std::string NSR::recallObservation(const std::string& id, std::int64_t offset, std::int64_t limit,
                                   const std::optional<std::string>& grep,
                                   const std::optional<std::filesystem::path>& sessionFile,
                                   const std::optional<std::string>& sessionId) {
  std::optional<std::string> text;
  if (isValidObsArchiveId(id) && sessionFile && sessionId && !sessionId->empty()) {
    if (auto archive = observationArchive(*sessionFile, *sessionId, id)) {
      if (auto bytes = base::read_private_file(*archive, kArchiveReadLimit)) {
        if (kc::is_valid_utf8(*bytes)) {
          text = std::move(*bytes);
        } else {
          std::string repaired;
          repaired.reserve(bytes->size());
          kc::append_valid_utf8(repaired, *bytes);
          text = std::move(repaired);
        }
      }
    }
  }
  if (!text && sessionFile) text = journalEntryText(*sessionFile, id);
  if (!text) throw CommandFailure("Unknown observation handle: " + id);

  const auto lines = splitLines(*text);
  const std::size_t total = lines.size();
  const std::size_t start = static_cast<std::size_t>(std::clamp<std::int64_t>(offset - 1, 0, static_cast<std::int64_t>(total)));

  if (grep && !grep->empty()) {
    const std::string needle = settings::lower(*grep);
    // One lower-cased copy, searched line by line without further copies.
    const std::string lowered = settings::lower(*text);
    std::vector<std::string> snippets;
    std::size_t used = 0, matches = 0;
    std::optional<std::size_t> lastShown;
    std::string endNote = " eof=true";
    for (std::size_t i = start; i < total; ++i) {
      const std::string_view lowerLine(lowered.data() + (lines[i].data() - text->data()), lines[i].size());
      if (lowerLine.find(needle) == std::string_view::npos) continue;
      std::size_t from = i > 0 ? i - 1 : 0;
      const std::size_t to = std::min(i + 1, total - 1);
      if (lastShown && from <= *lastShown) from = *lastShown + 1;
      std::string snippet;
      if (lastShown && from <= to && from > *lastShown + 1) snippet = "--";
      for (std::size_t k = from; k <= to; ++k) {
        if (!snippet.empty()) snippet += '\n';
        snippet += numbered(k + 1, lines[k], kGrepLineCap);
      }
      const std::size_t size = snippet.size() + 1;
      if (!snippets.empty() && used + size > kRecallBudget) {
        endNote = " next_offset=" + std::to_string(i + 1);
        break;
      }
      used += size;
      ++matches;
      snippets.push_back(std::move(snippet));
      if (from <= to) lastShown = to;
    }
    std::string answer = "[obs_recall: " + id + " grep=\"" + *grep + "\" matches=" + std::to_string(matches) +
                         " total_lines=" + std::to_string(total) + endNote + "]";
    if (snippets.empty()) return answer + "\n(no matches)";
    for (const auto& s : snippets) answer += "\n" + s;
    return answer;
  }

  std::vector<std::string> shown;
  std::size_t used = 0, i = start;
  for (; i < total; ++i) {
    if (static_cast<std::int64_t>(shown.size()) >= limit) break;
    std::string line = numbered(i + 1, lines[i], kPageLineCap);
    if (!shown.empty() && used + line.size() + 1 > kRecallBudget) break;
    used += line.size() + 1;
    shown.push_back(std::move(line));
  }
  const bool eof = i >= total;
  const std::size_t last = eof ? total : i;
  std::string answer = "[obs_recall: " + id + " lines=" + std::to_string(start + 1) + "-" + std::to_string(last) + "/" +
                       std::to_string(total) + (eof ? " eof=true" : " next_offset=" + std::to_string(i + 1)) + "]\n";
  for (std::size_t k = 0; k < shown.size(); ++k) answer += (k ? "\n" : "") + shown[k];
  return answer;
}

std::string NSR::capOversizedToolOutput(const std::string& text) {
  const std::size_t count = scalarCount(text);
  if (count < kContextCap && text.size() < kContextCap) return text;
  const std::string marker =
      "\n\n[... truncated oversized tool output (" + std::to_string(count) + " chars) for context safety ...]\n\n";
  if (count > kCharacterSplit) {
    const std::size_t head = headBytes(text, kContextHead);
    const std::size_t tail = tailStart(text, kContextTail);
    if (head + (text.size() - tail) < kContextCap) return text.substr(0, head) + marker + text.substr(tail);
  }
  return text.substr(0, headWithin(text, kContextHead)) + marker + text.substr(tailWithin(text, kContextTail));
}

std::optional<kc::Json> NSR::externalReadMetadata(const std::string& callName, const std::string& argsData,
                                                  const std::string& resultText, bool isError,
                                                  const std::filesystem::path& cwd) {
  if (callName != "read" || isError) return std::nullopt;
  kc::Json args;
  std::string error;
  if (!kc::parse_json(argsData, args, error) || !args.is_object()) return std::nullopt;
  const std::string* rawPath = stringMember(args, "path");
  if (!rawPath || rawPath->empty()) return std::nullopt;
  std::string path = settings::expandTilde(*rawPath);
  if (path.empty() || path[0] != '/') path = (cwd / path).string();
  path = standardizedPath(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const double mtimeMs = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
  const std::string revision = std::to_string(std::llround(mtimeMs)) + ":" + std::to_string(st.st_size);

  std::int64_t startLine = 1;
  if (const kc::Json* off = lastMember(args, "offset"); off && off->is_number()) {
    startLine = std::max<std::int64_t>(1, static_cast<std::int64_t>(off->number));
  }
  std::int64_t endLine = startLine;
  bool eof = true;
  const std::string more = "[More content is available. Use offset=";
  if (auto at = resultText.find(more); at != std::string::npos) {
    eof = false;
    std::size_t p = at + more.size();
    std::int64_t n = 0;
    bool any = false;
    while (p < resultText.size() && std::isdigit(static_cast<unsigned char>(resultText[p])) && n < (std::int64_t{1} << 50)) {
      n = n * 10 + (resultText[p++] - '0');
      any = true;
    }
    if (any && n > startLine) endLine = n - 1;
  } else {
    eof = resultText.find("exceeds the 50 KB output limit") == std::string::npos;
  }
  kc::Json record = kc::Json::object();
  record.put("path", kc::Json::string_value(path));
  record.put("revision", kc::Json::string_value(revision));
  record.put("startLine", kc::Json::number_value(static_cast<double>(startLine)));
  record.put("endLine", kc::Json::number_value(static_cast<double>(endLine)));
  record.put("eof", kc::Json::boolean_value(eof));
  return record;
}

}  // namespace velinto::native
