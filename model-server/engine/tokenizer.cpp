#include "model-server/engine/tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {

[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-tokenizer", m); }

std::atomic<bool> gInstances{false};

// The two built-in pretokenizer patterns, compiled once per process (ICU syntax).
struct Patterns {
  std::unique_ptr<icu::RegexPattern> digit, llama;
};

const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* out = new Patterns();
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    out->digit.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\p{N}{1,3}"), 0, pe, status));
    out->llama.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}+| "
                                     "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"),
        0, pe, status));
    if (U_FAILURE(status)) die("pretokenizer regex compile");
    return out;
  }();
  return *p;
}

const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !n) die("pretokenizer regex compile");
  return *n;
}

std::u16string toU16(const icu::UnicodeString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<size_t>(s.length()));
}

icu::UnicodeString fromU16(const std::u16string& s, size_t a, size_t b) {
  return icu::UnicodeString(reinterpret_cast<const UChar*>(s.data() + a), static_cast<int32_t>(b - a));
}

std::u16string canonical(const std::u16string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString out = nfd().normalize(fromU16(s, 0, s.size()), status);
  return U_FAILURE(status) ? s : toU16(out);
}

// Pieces of text by pattern: matches and the text between them, in order, none empty.
// Each thread keeps one matcher per pattern and resets it on the new text.
void splitIsolated(const icu::UnicodeString& text, const icu::RegexPattern& pattern, std::vector<icu::UnicodeString>& out) {
  if (text.isEmpty()) return;
  thread_local std::vector<std::pair<const icu::RegexPattern*, std::unique_ptr<icu::RegexMatcher>>> matchers;
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher* m = nullptr;
  for (auto& [p, matcher] : matchers) {
    if (p == &pattern) m = matcher.get();
  }
  if (!m) {
    matchers.emplace_back(&pattern, std::unique_ptr<icu::RegexMatcher>(pattern.matcher(status)));
    m = matchers.back().second.get();
  }
  m->reset(text);
  int32_t last = 0;
  while (U_SUCCESS(status) && m->find(status)) {
    const int32_t s = m->start(status), e = m->end(status);
    if (s > last) out.push_back(icu::UnicodeString(text, last, s - last));
    if (e > s) out.push_back(icu::UnicodeString(text, s, e - s));
    last = e;
  }
  if (last < text.length()) out.push_back(icu::UnicodeString(text, last));
}

std::vector<icu::UnicodeString> plainSplit(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> digits, pieces;
  splitIsolated(text, *patterns().digit, digits);
  for (const auto& d : digits) splitIsolated(d, *patterns().llama, pieces);
  return pieces;
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<std::string> splitScalars(const std::string& word) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < word.size()) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > word.size()) die("truncated UTF-8 in token string");
    out.push_back(word.substr(i, len));
    i += len;
  }
  return out;
}

std::string mergeKey(const std::string& a, const std::string& b) {
  std::string k = a;
  k.push_back('\0');
  k += b;
  return k;
}

uint32_t codeOf(const std::string& ch) {
  const unsigned char c0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return c0;
  return ((c0 & 0x1Fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3Fu);
}

bool isByteSpace(unsigned b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("open tokenizer.json");
  std::ostringstream ss;
  ss << f.rdbuf();
  if (!f.good() && !f.eof()) die("open tokenizer.json");
  return ss.str();
}

bool unsignedNumber(const boost::json::value& v, uint64_t& out) {
  if (v.is_uint64()) return out = v.get_uint64(), true;
  if (v.is_int64() && v.get_int64() >= 0) return out = static_cast<uint64_t>(v.get_int64()), true;
  if (v.is_double() && v.get_double() >= 0) return out = static_cast<uint64_t>(v.get_double()), true;
  return false;
}

}  // namespace

std::u16string exactText(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) {
    if (k >= s.size()) die("input is not valid UTF-8");
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80 || c > 0xBF) die("input is not valid UTF-8");
    return static_cast<uint32_t>(c & 0x3F);
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = ((c & 0x1Fu) << 6) | cont(i + 1);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = ((c & 0x0Fu) << 12) | (cont(i + 1) << 6) | cont(i + 2);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) die("input is not valid UTF-8");
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = ((c & 0x07u) << 18) | (cont(i + 1) << 12) | (cont(i + 2) << 6) | cont(i + 3);
      if (cp < 0x10000 || cp > 0x10FFFF) die("input is not valid UTF-8");
      i += 4;
    } else {
      die("input is not valid UTF-8");
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

Qx11Tokenizer qx11ParseTokenizer(const std::string& path, uint32_t expectedVocab) {
  namespace json = boost::json;
  const std::string text = readFile(path);
  json::value doc;
  {
    boost::system::error_code ec;
    doc = json::parse(text, ec);
    if (ec) die("tokenizer.json parse");
  }
  Qx11Tokenizer t;
  t.charByte.fill(-1);
  uint32_t next = 256;
  for (unsigned b = 0; b < 256; ++b) {
    const uint32_t c = isByteSpace(b) ? b : next++;
    std::string s;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    t.byteChar[b] = s;
    t.charByte[c] = static_cast<int16_t>(b);
  }
  const json::object* root = doc.if_object();
  const json::value* model = root ? root->if_contains("model") : nullptr;
  if (!model || !model->is_object()) die("model is not BPE");
  const json::value* type = model->get_object().if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "BPE") die("model is not BPE");
  const json::value* vocab = model->get_object().if_contains("vocab");
  if (!vocab || !vocab->is_object()) die("vocab missing");
  uint64_t maxId = 0;
  t.vocab.max_load_factor(1.0f);
  t.vocab.reserve(vocab->get_object().size());
  for (const auto& kv : vocab->get_object()) {
    uint64_t id = 0;
    if (!unsignedNumber(kv.value(), id)) die("vocab missing");
    t.vocab[std::string(kv.key())] = static_cast<uint32_t>(id);
    maxId = std::max(maxId, id);
  }
  const json::value* merges = model->get_object().if_contains("merges");
  if (!merges || !merges->is_array()) die("merges missing");
  t.merges.max_load_factor(1.0f);
  t.merges.reserve(merges->get_array().size());
  uint32_t rank = 0;
  for (const auto& m : merges->get_array()) {
    std::string left, right;
    if (m.is_array()) {
      const auto& pair = m.get_array();
      if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) die("merge pair without two parts");
      left = std::string(pair[0].get_string());
      right = std::string(pair[1].get_string());
    } else if (m.is_string()) {
      const std::string s(m.get_string());
      const size_t sp = s.find(' ');
      if (sp == std::string::npos) die("merge without separator");
      left = s.substr(0, sp);
      right = s.substr(sp + 1);
    } else {
      die("merge pair without two parts");
    }
    t.merges[mergeKey(left, right)] = rank++;
  }
  const json::value* addedTokens = root->if_contains("added_tokens");
  if (!addedTokens || !addedTokens->is_array()) die("added_tokens missing");
  t.added.max_load_factor(1.0f);
  for (const auto& a : addedTokens->get_array()) {
    const json::object* o = a.if_object();
    const json::value* content = o ? o->if_contains("content") : nullptr;
    const json::value* id = o ? o->if_contains("id") : nullptr;
    uint64_t idv = 0;
    if (!content || !content->is_string() || !id || !unsignedNumber(*id, idv)) die("added_tokens missing");
    t.added[std::string(content->get_string())] = static_cast<uint32_t>(idv);
    maxId = std::max(maxId, idv);
  }
  if (maxId + 1 != expectedVocab) die("tokenizer vocab size is not " + std::to_string(expectedVocab));
  t.vocabSize = expectedVocab;
  t.idText.assign(expectedVocab, std::string());
  t.special.assign(expectedVocab, 0);
  for (const auto& [text, id] : t.vocab) t.idText[id] = text;
  for (const auto& a : addedTokens->get_array()) {
    const json::object& o = a.get_object();
    uint64_t id = 0;
    unsignedNumber(o.at("id"), id);
    t.idText[id] = std::string(o.at("content").get_string());
    const json::value* sp = o.if_contains("special");
    t.special[id] = sp && sp->is_bool() && sp->get_bool() ? 1 : 0;
  }
  auto need = [&](const char* name) {
    auto it = t.added.find(name);
    if (it == t.added.end()) die("special token missing from added set");
    return it->second;
  };
  t.bosId = need("<s>");
  t.eosId = need("</s>");
  t.unkId = need("<unk>");
  t.padId = t.eosId;
  for (const auto& [text, id] : t.added) t.addedOrder.emplace_back(exactText(text), id);
  std::sort(t.addedOrder.begin(), t.addedOrder.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.second < b.second;
  });
  for (const auto& [text, id] : t.addedOrder) {
    t.addedNfd_.push_back(canonical(text));
    if (text.empty()) continue;
    char16_t first = text[0];
    if (first >= 128) {
      const std::u16string d = t.addedNfd_.back();
      first = d.empty() ? first : d[0];
    }
    if (first < 128) t.addedFirst[first] = true;
  }
  patterns();
  return t;
}

Qx11Tokenizer qx11LoadTokenizer(const std::string& path, uint32_t expectedVocab) {
  if (gInstances.exchange(true)) die("one tokenizer instance per process");
  return qx11ParseTokenizer(path, expectedVocab);
}

void Qx11Tokenizer::bpeAppend(const std::string& word, std::vector<uint32_t>& ids, std::vector<uint32_t>* lengths) const {
  std::vector<std::string> sym = splitScalars(word);
  std::vector<uint32_t> chars(sym.size(), 1);
  while (sym.size() >= 2) {
    size_t best = sym.size();
    uint32_t bestRank = UINT32_MAX;
    for (size_t i = 0; i + 1 < sym.size(); ++i) {
      auto it = merges.find(mergeKey(sym[i], sym[i + 1]));
      if (it != merges.end() && it->second < bestRank) {
        bestRank = it->second;
        best = i;
      }
    }
    if (best == sym.size()) break;
    sym[best] += sym[best + 1];
    chars[best] += chars[best + 1];
    sym.erase(sym.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (size_t i = 0; i < sym.size(); ++i) {
    auto it = vocab.find(sym[i]);
    ids.push_back(it == vocab.end() ? unkId : it->second);
    if (lengths) lengths->push_back(chars[i]);
  }
}

void Qx11Tokenizer::encodeSegment(const std::u16string& units, size_t a, size_t b, const std::vector<uint32_t>* offsets,
                                  std::vector<uint32_t>& ids, std::vector<Qx11TokenSpan>* spans) const {
  const auto pieces = plainSplit(fromU16(units, a, b));
  std::vector<uint32_t> lengths;
  // Words repeat in real text: each thread remembers the BPE result of recent words
  // (the tokenizer is immutable, so the cache only has to follow the tokenizer object).
  struct WordCache {
    const Qx11Tokenizer* owner = nullptr;
    std::unordered_map<std::string, std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> words;
  };
  thread_local WordCache cache;
  if (cache.owner != this || cache.words.size() > 65536) {
    cache.words.clear();
    cache.owner = this;
  }
  for (const auto& piece : pieces) {
    std::string word;
    for (unsigned char c : utf8(piece)) word += byteChar[c];
    auto it = cache.words.find(word);
    if (it == cache.words.end()) {
      std::pair<std::vector<uint32_t>, std::vector<uint32_t>> entry;
      bpeAppend(word, entry.first, &entry.second);
      it = cache.words.emplace(std::move(word), std::move(entry)).first;
    }
    ids.insert(ids.end(), it->second.first.begin(), it->second.first.end());
    if (spans) lengths.insert(lengths.end(), it->second.second.begin(), it->second.second.end());
  }
  if (spans) {
    uint32_t at = (*offsets)[a];
    for (uint32_t len : lengths) {
      spans->push_back({at, at + len});
      at += len;
    }
    if (at != (*offsets)[b]) die("segment token spans do not cover the segment bytes");
  }
}

std::vector<uint32_t> Qx11Tokenizer::encode(std::string_view text, bool addBos, std::vector<Qx11TokenSpan>* spans) const {
  std::vector<uint32_t> ids;
  if (spans) spans->clear();
  if (addBos) {
    ids.push_back(bosId);
    if (spans) spans->push_back({0, 0});
  }
  const std::u16string u = exactText(text);
  std::vector<uint32_t> offsets;
  if (spans) {
    offsets.resize(u.size() + 1, 0);
    for (size_t i = 0; i < u.size(); ++i) {
      const char16_t c = u[i];
      const uint32_t add = c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c <= 0xDBFF) ? 4 : (c >= 0xDC00 && c <= 0xDFFF) ? 0 : 3;
      offsets[i + 1] = offsets[i] + add;
    }
    if (offsets.back() != text.size()) die("span table disagrees with the input bytes (NUL in text?)");
  }
  size_t i = 0, n = 0;
  while (i < u.size()) {
    const char16_t c = u[i];
    bool matched = false;
    if (c >= 128 || addedFirst[c]) {
      for (size_t k = 0; k < addedOrder.size(); ++k) {
        const size_t L = addedOrder[k].first.size();
        if (L == 0 || L > u.size() - i) continue;
        const std::u16string piece = u.substr(i, L);
        if (piece != addedOrder[k].first && canonical(piece) != addedNfd_[k]) continue;
        if (i > n) encodeSegment(u, n, i, spans ? &offsets : nullptr, ids, spans);
        ids.push_back(addedOrder[k].second);
        if (spans) spans->push_back({offsets[i], offsets[i + L]});
        i = n = i + L;
        matched = true;
        break;
      }
    }
    if (!matched) ++i;
  }
  if (u.size() > n) encodeSegment(u, n, u.size(), spans ? &offsets : nullptr, ids, spans);
  return ids;
}

std::string Qx11Tokenizer::decode(const uint32_t* ids, size_t count, bool skipSpecial) const {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t id = ids[k];
    if (id >= vocabSize) die("token id out of range");
    if (special[id]) {
      if (!skipSpecial) out += idText[id];
      continue;
    }
    const std::string& s = idText[id];
    size_t i = 0;
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      std::string ch;
      if (c < 0x80) {
        ch = s.substr(i, 1);
      } else if (c >= 0xC0 && c <= 0xC7 && i + 1 < s.size()) {
        ch = s.substr(i, 2);
      } else {
        die("vocab token is not byte-level");
      }
      const int16_t b = charByte[codeOf(ch)];
      if (b < 0) die("vocab token is not byte-level");
      out.push_back(static_cast<char>(b));
      i += ch.size();
    }
  }
  return out;
}

std::vector<std::string> Qx11Tokenizer::pretokens(std::string_view text) const {
  const std::u16string u = exactText(text);
  std::vector<std::string> out;
  for (const auto& piece : plainSplit(fromU16(u, 0, u.size()))) {
    std::string word;
    for (unsigned char c : utf8(piece)) word += byteChar[c];
    out.push_back(word);
  }
  return out;
}

}  // namespace qx11
