// Turning an item's unit token vectors into one bank record: the pooled direction, and at
// most k kept tokens (Ward clustering over content and position features when the item
// has more), each stored as a sign word and an int8 code row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model-server/mv/mv_bank.hpp"

namespace qx11_mv {

enum class Qx11MvModality { text, image, video };

// coords: n positions (x, y, z) or null. Returns the kept-token count.
uint16_t buildMvRecord(const float* tokens, uint32_t n, uint32_t k, Qx11MvModality modality, const float* coords,
                       Qx11MvRecord& record);

}  // namespace qx11_mv
