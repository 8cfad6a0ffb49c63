#include "journal/journal_reader.hpp"

#include <vector>

#include "json/json.hpp"

namespace kc::journal {

std::uint64_t complete_size(std::string_view file) {
  std::size_t nl = file.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

bool read_envelope(std::string_view line, Envelope& out, std::string& error) {
  static const std::vector<std::string_view> kKeys = {"type", "id",     "parentId", "customType",
                                                      "version", "cwd", "native",   "name",
                                                      "timestamp"};
  thread_local std::vector<TopField> fields;
  out = Envelope();
  if (!scan_top_level(line.data(), line.size(), kKeys, fields, error)) return false;
  for (const TopField& f : fields) {
    const std::string& k = f.key;
    if (k == "type") {
      out.type = span_text(f);
    } else if (k == "id") {
      out.id = span_text(f);
    } else if (k == "parentId") {
      out.has_parent_id = true;
      if (f.value == "null") {
        out.parent_id.clear();
      } else {
        out.parent_id = span_text(f);
      }
    } else if (k == "customType") {
      out.custom_type = span_text(f);
    } else if (k == "version") {
      out.version_raw = f.value;
    } else if (k == "cwd") {
      out.cwd = span_text(f);
    } else if (k == "native") {
      out.native_raw = f.value;
    } else if (k == "name") {
      out.name = span_text(f);
    } else if (k == "timestamp") {
      out.timestamp_raw = f.value;
    }
  }
  return true;
}

}  // namespace kc::journal
