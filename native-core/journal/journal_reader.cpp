#include "journal/journal_reader.hpp"

#include <vector>

#include "json/json.hpp"

namespace kc::journal {

std::uint64_t complete_size(std::string_view file) {
  std::size_t nl = file.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

bool read_envelope(std::string_view line, Envelope& out, std::string& error) {
  // Positions in this list name the members below.
  static const std::vector<std::string_view> kKeys = {"type",    "id",  "parentId", "customType", "version",
                                                      "cwd",     "native", "name",  "timestamp"};
  thread_local std::vector<WantedField> fields;
  // Cleared member by member: the strings keep their buffers from the previous line.
  out.type.clear();
  out.id.clear();
  out.parent_id.clear();
  out.has_parent_id = false;
  out.custom_type.clear();
  out.name.clear();
  out.version_raw = {};
  out.native_raw = {};
  out.cwd.clear();
  out.timestamp_raw = {};
  if (!scan_top_level_indexed(line.data(), line.size(), kKeys, fields, error)) return false;
  for (const WantedField& f : fields) {  // later occurrences win
    switch (f.index) {
      case 0: span_text_into(f.value, out.type); break;
      case 1: span_text_into(f.value, out.id); break;
      case 2:
        out.has_parent_id = true;
        if (f.value == "null") {
          out.parent_id.clear();
        } else {
          span_text_into(f.value, out.parent_id);
        }
        break;
      case 3: span_text_into(f.value, out.custom_type); break;
      case 4: out.version_raw = f.value; break;
      case 5: span_text_into(f.value, out.cwd); break;
      case 6: out.native_raw = f.value; break;
      case 7: span_text_into(f.value, out.name); break;
      case 8: out.timestamp_raw = f.value; break;
      default: break;
    }
  }
  return true;
}

}  // namespace kc::journal
