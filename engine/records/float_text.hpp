// Shortest decimal text of a float that reads back as the same float: "1.5", "100.0",
// "1e20", "1.5e-7", "0.001". Plain notation is used while the decimal exponent is
// small (up to 16 integer digits for 64-bit floats, 13 for 32-bit), scientific beyond.
#pragma once

#include <string>

namespace brisel::records {

std::string shortest_f64(double f);  // finite values only
std::string shortest_f32(float f);

}  // namespace brisel::records
