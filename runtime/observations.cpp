#include "runtime/observations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "runtime/paths.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

namespace {

std::string blake3_hex(std::string_view data) {
  base::digest::Blake3 h;
  h.update(data);
  auto out = h.finish();
  return base::digest::to_hex(out);
}

// The first n characters (n counted in code points) of UTF-8 text.
std::string_view first_code_points(std::string_view text, std::uint64_t n) {
  std::size_t i = 0;
  for (std::uint64_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return text.substr(0, i);
}

std::string_view last_code_points(std::string_view text, std::uint64_t n) {
  std::size_t i = text.size();
  for (std::uint64_t seen = 0; i > 0 && seen < n;) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(i);
}

// At most `limit` bytes, cut at a character boundary, then "…" when anything was cut.
std::string cut_line(const std::string& line, std::size_t limit) {
  if (line.size() <= limit) return line;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end) + "\u2026";
}

std::string recall_notation(std::string_view id) {
  return "obs_recall({ id: \"" + std::string(id) + "\", offset: 1, limit: 200 }) or obs_recall({ id: \"" +
         std::string(id) + "\", grep: \"...\" })";
}

bool safe_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::optional<fs::path> observation_object_path(std::string_view id) {
  if (id.size() != 28 || id.substr(0, 4) != "obs_") return std::nullopt;
  for (char c : id.substr(4))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::string name(id);
  name.append(".txt");  // not `+`: gcc 12 warns falsely (-Warray-bounds) on that form here
  return runtime_state_dir() / "observations" / "objects" / name;
}

fs::path observation_index_path(std::string_view session_key) {
  std::string key(session_key);
  for (char& c : key)
    if (!safe_key_char(c)) c = '_';
  // "." and ".." would name a folder, not a file.
  if (key == "." || key == "..") key = std::string(key.size(), '_');
  return runtime_state_dir() / "observations" / "sessions" / (key + ".jsonl");
}

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text)
    if (c == '\n') ++n;
  return text.back() == '\n' ? n : n + 1;
}

Result<ObservationRecord> archive_observation(const std::string& session_key, const std::string& tool,
                                              const std::string& call_id, const std::string& text) {
  std::string identity = tool;
  identity.push_back('\0');
  identity += call_id;
  identity.push_back('\0');
  identity += blake3_hex(text);
  ObservationRecord rec{"obs_" + blake3_hex(identity).substr(0, 24), count_chars(text), count_lines(text)};

  fs::path object = *observation_object_path(rec.id);
  // Archived outputs can hold anything a tool printed: every folder above them is private.
  for (const fs::path& dir : {runtime_state_dir(), runtime_state_dir() / "observations", object.parent_path()})
    if (auto s = ensure_private_dir(dir); !s) return s.error();
  int fd = ::open(object.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    auto written = write_all_fd(fd, text);
    ::close(fd);
    if (!written) {
      ::unlink(object.c_str());
      return written.error();
    }
  } else if (errno == EEXIST) {
    struct stat st {};
    if (::stat(object.c_str(), &st) != 0) return io_error(errno, object.string());
    if (static_cast<std::uint64_t>(st.st_size) != text.size())
      return rt_error("observation_conflict", rec.id + " exists with other content");
  } else {
    return io_error(errno, object.string());
  }

  fs::path index = observation_index_path(session_key);
  if (auto s = ensure_private_dir(index.parent_path()); !s) return s.error();
  json::object line;
  line["id"] = rec.id;
  line["tool"] = tool;
  line["chars"] = rec.chars;
  line["lines"] = rec.lines;
  line["at"] = now_unix_millis();
  int ifd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (ifd < 0) return io_error(errno, index.string());
  auto appended = write_all_fd(ifd, compact(line) + "\n");
  ::close(ifd);
  if (!appended) return appended.error();
  return rec;
}

std::string bounded_tool_text(std::string_view text, const std::string& tool, const ObservationRecord& r) {
  std::string_view head = first_code_points(text, 16000);
  std::string_view tail = r.chars <= 8000 ? text : last_code_points(text, 8000);
  std::uint64_t middle = r.chars > 24000 ? r.chars - 24000 : 0;
  return std::string(head) + "\n\n[kestrum bounded ingestion: " + tool + " returned " + std::to_string(r.chars) +
         " chars (" + std::to_string(r.lines) + " lines); " + std::to_string(middle) +
         " middle chars archived. Recall pages or grep with " + recall_notation(r.id) + ".]\n\n" + std::string(tail);
}

std::string archived_output_notice(const ObservationRecord& r, const std::string& tool) {
  return "[kestrum: the full " + tool + " output (" + std::to_string(r.chars) + " chars, " + std::to_string(r.lines) +
         " lines) is archived as " + r.id + "; " + recall_notation(r.id) + " pages it, also after a compaction.]";
}

std::optional<json::value> replace_tool_response(const json::value& response, const std::string& text) {
  json::array items{json::object{{"type", "text"}, {"text", text}}};
  if (response.is_array()) return json::value(items);
  if (!response.is_object()) return std::nullopt;
  json::object out = response.get_object();
  if (out.contains("stdout")) {
    out["stdout"] = text;
    if (out.contains("stderr")) out["stderr"] = "";
    return json::value(std::move(out));
  }
  if (out.contains("content")) {
    out["content"] = std::move(items);
    return json::value(std::move(out));
  }
  return std::nullopt;
}

Result<json::value> observation_recall(const json::object& args) {
  std::string id = trim(text_or(member(args, "id")));
  std::int64_t offset = 1, limit = 200;
  if (auto o = as_i64(member(args, "offset")); o && *o >= 0) offset = *o == 0 ? 1 : *o;
  if (auto l = as_i64(member(args, "limit")); l && *l >= 0) limit = std::clamp<std::int64_t>(*l, 1, 500);
  std::string grep = trim(text_or(member(args, "grep")));

  std::string content;
  if (id.rfind("rtk:", 0) == 0) {
    std::string rtk_id = id.substr(4);
    auto rtk = find_rtk_binary();
    if (!rtk) return rt_error("rtk_missing", "rtk is not installed");
    auto run = run_command_with_timeout({rtk->string(), {"recall", rtk_id}, std::nullopt, std::nullopt}, std::nullopt,
                                        std::chrono::seconds(10));
    if (!run) return run.error();
    if (run->status != 0) return rt_error("unknown_observation", "rtk recall " + rtk_id + ": " + trim(run->err));
    content = std::move(run->out);
  } else {
    auto path = observation_object_path(id);
    auto text = path ? read_regular_file(*path) : Result<std::string>(rt_error("io", ""));
    if (!text || !base::utf8::is_valid(*text)) return rt_error("unknown_observation", "Unknown observation handle: " + id);
    content = std::move(*text);
  }

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = content.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(std::string_view(content).substr(start));
      break;
    }
    lines.emplace_back(std::string_view(content).substr(start, nl - start));
    start = nl + 1;
  }
  const std::size_t total = lines.size();
  auto numbered = [&](std::size_t index, std::size_t cap) {
    return cut_line(std::to_string(index + 1) + ": " + std::string(lines[index]), cap);
  };
  const std::size_t budget = 12288;
  std::string header, body;
  std::vector<std::string> items;

  if (grep.empty()) {
    std::size_t start = std::min<std::size_t>(static_cast<std::size_t>(offset - 1), total);
    std::size_t size = 0, i = start;
    for (; i < total && items.size() < static_cast<std::size_t>(limit); ++i) {
      std::string item = numbered(i, 12224);
      size += item.size();
      if (size >= budget && !items.empty()) break;
      items.push_back(std::move(item));
      size += 1;
    }
    std::size_t last = start + items.size();
    std::string tail = last == total ? " eof=true" : " next_offset=" + std::to_string(last + 1);
    header = "[obs_recall: " + id + " lines=" + std::to_string(offset) + "-" + std::to_string(last) + "/" +
             std::to_string(total) + tail + "]";
  } else {
    std::string needle = unicode_lower(grep);
    std::size_t size = 0, count = 0;
    std::optional<std::size_t> prev_end, next_offset;
    for (std::size_t j = static_cast<std::size_t>(offset - 1); j < total; ++j) {
      if (unicode_lower(lines[j]).find(needle) == std::string::npos) continue;
      std::size_t from = j == 0 ? 0 : j - 1, to = std::min(j + 1, total - 1);
      if (prev_end && from <= *prev_end) from = *prev_end + 1;
      std::vector<std::string> group;
      if (prev_end && from > *prev_end + 1) group.push_back("--");
      for (std::size_t k = from; k <= to; ++k) group.push_back(numbered(k, 2048));
      std::size_t group_size = 0;
      for (const auto& g : group) group_size += g.size() + 1;
      if (size + group_size > budget && !items.empty()) {
        next_offset = j + 1;
        break;
      }
      size += group_size;
      for (auto& g : group) items.push_back(std::move(g));
      ++count;
      if (to >= from) prev_end = to;
    }
    std::string tail = next_offset ? " next_offset=" + std::to_string(*next_offset) : " eof=true";
    header = "[obs_recall: " + id + " grep=" + json::serialize(json::string(grep)) + " matches=" + std::to_string(count) +
             " total_lines=" + std::to_string(total) + tail + "]";
    if (count == 0) items = {"(no matches)"};
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) body += '\n';
    body += items[k];
  }
  json::object out;
  out["text"] = header + "\n" + body;
  return json::value(std::move(out));
}

}  // namespace velinto_rt
