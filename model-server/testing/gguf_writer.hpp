// Test-only export of a generated model to GGUF (llama architecture), so llama.cpp can
// run the same weights: the performance anchor and a cross-check of the next token.
// q and k rows are permuted from the half-split rotary layout to llama.cpp's
// interleaved one; BLKQ q8 becomes Q8_0 and BLKQ q4 (zero 8) becomes Q4_0 exactly.
//
//   testgen::writeGguf(dir / "tiny-q8.gguf", master, Lane::q8);
#pragma once

#include <filesystem>

#include "model-server/testing/model_gen.hpp"

namespace qx11::testgen {

void writeGguf(const std::filesystem::path& path, const MasterModel& m, Lane lane);

}  // namespace qx11::testgen
