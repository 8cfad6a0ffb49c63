// RtError: velinto-rt's failure record (a snake_case code and a message), carried in
// base::Result. Its text form is "{code}: {message}".
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velinto_rt {

using RtError = base::Error;
template <typename T>
using Result = base::Result<T>;
using Status = base::Result<void>;

inline RtError rt_error(std::string_view code, std::string message) {
  return RtError{std::string(code), std::move(message)};
}

// The "io" error for an errno value, with the system's text.
RtError io_error(int err);
// The "io" error for an errno value, naming the path as well.
RtError io_error(int err, std::string_view path);

inline std::string error_text(const RtError& e) { return e.code + ": " + e.message; }

}  // namespace velinto_rt
