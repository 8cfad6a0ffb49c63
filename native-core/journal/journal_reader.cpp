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
  out = Envelope();
  if (!scan_top_level_indexed(line.data(), line.size(), kKeys, fields, error)) return false;
  for (const WantedField& f : fields) {  // later occurrences win
    switch (f.index) {
      case 0: out.type = span_text(f.value); break;
      case 1: out.id = span_text(f.value); break;
      case 2:
        out.has_parent_id = true;
        if (f.value == "null") {
          out.parent_id.clear();
        } else {
          out.parent_id = span_text(f.value);
        }
        break;
      case 3: out.custom_type = span_text(f.value); break;
      case 4: out.version_raw = f.value; break;
      case 5: out.cwd = span_text(f.value); break;
      case 6: out.native_raw = f.value; break;
      case 7: out.name = span_text(f.value); break;
      case 8: out.timestamp_raw = f.value; break;
      default: break;
    }
  }
  return true;
}

}  // namespace kc::journal
