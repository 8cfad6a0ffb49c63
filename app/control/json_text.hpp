// The text form of the control and MCP tools' JSON answers: indented, keys sorted at every
// level, slashes unescaped.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace velinto::control {

std::string prettyJson(const boost::json::value& v);

}  // namespace velinto::control
