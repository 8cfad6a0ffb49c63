#include "testing/fake-embedding-server/fake_embedding.hpp"

#include <cstdint>
#include <string>

namespace fake_embedding {

namespace {
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}
bool prompt_word(std::string_view w) {
  for (std::string_view p : {"title", "none", "text", "task", "search", "result", "query"})
    if (w == p) return true;
  return false;
}
}  // namespace

std::vector<float> embed(std::string_view text, size_t dim) {
  std::vector<float> v(dim, 0.0f);
  std::string word;
  bool any = false;
  auto flush = [&] {
    if (word.size() >= 3 && !prompt_word(word)) {
      const uint64_t seed = fnv1a(word);
      for (size_t i = 0; i < dim; ++i)
        v[i] += static_cast<float>(static_cast<int64_t>(splitmix(seed + i) & 0xFFFF) - 32768) / 32768.0f;
      any = true;
    }
    word.clear();
  };
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80) word += c;
    else if (u >= 'A' && u <= 'Z') word += static_cast<char>(u - 'A' + 'a');
    else flush();
  }
  flush();
  if (!any && dim > 0) v[0] = 1.0f;
  return v;
}

}  // namespace fake_embedding
