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
    // The scanner only returns wanted keys, so the length and one byte tell them apart.
    const std::string& k = f.key;
    switch (k.size()) {
      case 2: out.id = span_text(f); break;                        // id
      case 3: out.cwd = span_text(f); break;                       // cwd
      case 4:
        if (k[0] == 't') out.type = span_text(f);                  // type
        else out.name = span_text(f);                              // name
        break;
      case 6: out.native_raw = f.value; break;                     // native
      case 7: out.version_raw = f.value; break;                    // version
      case 8:                                                      // parentId
        out.has_parent_id = true;
        if (f.value == "null") {
          out.parent_id.clear();
        } else {
          out.parent_id = span_text(f);
        }
        break;
      case 9: out.timestamp_raw = f.value; break;                  // timestamp
      case 10: out.custom_type = span_text(f); break;              // customType
      default: break;
    }
  }
  return true;
}

}  // namespace kc::journal
