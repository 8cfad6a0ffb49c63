#include "mcp_names.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace velinto::native::mcp {
namespace {

bool keepsAscii(std::string_view cluster) {
  if (cluster.size() != 1) return false;
  const char c = cluster[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The text split into grapheme clusters; bytes ICU cannot read count one each.
template <typename Visit>
void forEachCluster(std::string_view text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> utGuard(ut, &utext_close);
  UBreakIterator* it = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status) : nullptr;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> itGuard(it, &ubrk_close);
  if (it) ubrk_setUText(it, ut, &status);
  if (!it || U_FAILURE(status)) {
    for (size_t i = 0; i < text.size(); ++i) visit(text.substr(i, 1));
    return;
  }
  int32_t start = ubrk_first(it);
  for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it))
    visit(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

}  // namespace

std::string cleanName(std::string_view name) {
  std::string out;
  forEachCluster(name, [&](std::string_view cluster) { out += keepsAscii(cluster) ? cluster[0] : '_'; });
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::string sanitizedServerKey(std::string_view serverName) {
  std::string key = cleanName(serverName);
  return key.empty() ? "mcp" : key;
}

std::string makeDeclaredName(std::string_view server, std::string_view tool, std::set<std::string>& used) {
  std::string toolPart = cleanName(tool);
  if (toolPart.empty()) toolPart = "tool";
  std::string base = "mcp__" + sanitizedServerKey(server) + "__" + toolPart;
  if (base.size() > kMaxDeclaredNameLength) base.resize(kMaxDeclaredNameLength);  // all ASCII now
  if (used.insert(base).second) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    std::string candidate = base.substr(0, kMaxDeclaredNameLength - suffix.size()) + suffix;
    if (used.insert(candidate).second) return candidate;
  }
}

bool ownsDeclaredName(std::string_view serverName, std::string_view declaredName) {
  const std::string prefix = "mcp__" + sanitizedServerKey(serverName) + "__";
  return declaredName.substr(0, prefix.size()) == prefix;
}

}  // namespace velinto::native::mcp
