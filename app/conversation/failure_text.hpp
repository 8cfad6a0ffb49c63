// The sentence a failed model operation shows: the exception's own text, or a general one.
#pragma once

#include <exception>
#include <string>

namespace velinto::conversation {

inline std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The operation failed.";
  }
}

}  // namespace velinto::conversation
