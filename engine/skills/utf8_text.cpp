#include "engine/skills/utf8_text.hpp"

#include "base/utf8.hpp"

#include <cwctype>
#include <locale.h>

namespace brisel::skills {

namespace {
// The C.UTF-8 locale carries the Unicode case tables whatever the process locale is.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}
}  // namespace

size_t utf8_scalar_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> utf8_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicode_locale();
  for (size_t i = 0; i < text.size();) {
    auto cp = base::utf8::decode(text, i);
    if (!cp) return std::nullopt;
    char32_t lower = *cp;
    if (*cp < 0x80) {
      if (*cp >= 'A' && *cp <= 'Z') lower = *cp + 32;
    } else if (loc) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), loc));
    }
    base::utf8::append(out, lower);
  }
  return out;
}

}  // namespace brisel::skills
