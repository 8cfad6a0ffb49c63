// A deterministic stand-in for a local embedding model: texts that share words get
// similar vectors, the same text always gets the same vector, and nothing is learned.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace fake_embedding {

// Words of at least three letters or digits (lower-cased), minus prompt-prefix words,
// each add a pseudo-random direction; the sum is returned unnormalised.
std::vector<float> embed(std::string_view text, size_t dim);

}  // namespace fake_embedding
