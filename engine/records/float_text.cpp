#include "engine/records/float_text.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace brisel::records {
namespace {

// Lays out the shortest digits given by to_chars in scientific form.
template <typename F>
std::string layout(F f, int plain_limit) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int len = static_cast<int>(digits.size());
  int k = exp10 - (len - 1);  // value = digits * 10^k
  int kk = len + k;           // position of the decimal point

  if (k >= 0 && kk <= plain_limit) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= plain_limit) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string shortest_f64(double f) { return layout(f, 16); }
std::string shortest_f32(float f) { return layout(f, 13); }

}  // namespace brisel::records
