// The byte-level BPE tokenizer of the text model (130560 ids in production, the
// profile's vocabulary in tests), read from the subset of a tokenizer.json it needs:
// BPE vocab, merges and added tokens. Added tokens are found first (canonical
// equivalence), the text between them is pretokenized by two built-in Unicode patterns,
// mapped to byte-level characters and merged by rank.
//
//   Qx11Tokenizer tok = qx11LoadTokenizer(dir + "/tokenizer.json");
//   std::vector<Qx11TokenSpan> spans;
//   std::vector<uint32_t> ids = tok.encode(text, true, &spans);
//   std::string bytes = tok.decode(ids.data(), ids.size(), true);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx11 {

struct Qx11TokenSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const Qx11TokenSpan&) const = default;
};

class Qx11Tokenizer {
 public:
  uint32_t bosId = 0, eosId = 1, unkId = 0, padId = 0, vocabSize = 0;
  std::unordered_map<std::string, uint32_t> vocab;
  std::vector<std::string> idText;
  std::vector<uint8_t> special;
  std::unordered_map<std::string, uint32_t> added;
  std::vector<std::pair<std::u16string, uint32_t>> addedOrder;
  std::array<bool, 128> addedFirst{};
  std::unordered_map<std::string, uint32_t> merges;
  std::array<std::string, 256> byteChar;
  std::array<int16_t, 512> charByte{};

  // Request-level failures (invalid UTF-8, an id out of range) throw Qx11Error with
  // prefix "qx11-tokenizer"; the tokenizer itself is never changed by a call.
  std::vector<uint32_t> encode(std::string_view text, bool addBos, std::vector<Qx11TokenSpan>* spans = nullptr) const;
  std::string decode(const uint32_t* ids, size_t count, bool skipSpecial) const;
  std::vector<std::string> pretokens(std::string_view text) const;

  // Appends the BPE ids of one byte-level word (and, with lengths, each token's
  // character count).
  void bpeAppend(const std::string& word, std::vector<uint32_t>& ids, std::vector<uint32_t>* lengths) const;

 private:
  std::vector<std::u16string> addedNfd_;  // canonical decompositions, parallel to addedOrder
  friend Qx11Tokenizer qx11ParseTokenizer(const std::string& path, uint32_t expectedVocab);
  void encodeSegment(const std::u16string& units, size_t a, size_t b, const std::vector<uint32_t>* offsets,
                     std::vector<uint32_t>& ids, std::vector<Qx11TokenSpan>* spans) const;
};

// Loads tokenizer.json for a vocabulary of expectedVocab ids (the production geometry
// by default). One tokenizer per process: a second load fails.
Qx11Tokenizer qx11LoadTokenizer(const std::string& path, uint32_t expectedVocab = 130560);
// The same load without the one-instance rule (tools and tests that read several files).
Qx11Tokenizer qx11ParseTokenizer(const std::string& path, uint32_t expectedVocab = 130560);

// Strict UTF-8 to UTF-16 ("input is not valid UTF-8").
std::u16string exactText(std::string_view bytes);

}  // namespace qx11
