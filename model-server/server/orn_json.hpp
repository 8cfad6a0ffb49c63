// The JSON routines every part of qx11-orn uses to read request fields and files and to
// write answers. Values are Boost.JSON values; strings are UTF-8 bytes.
//
//   boost::json::value v;
//   std::string error;
//   if (!readJsonFile(dir + "/head.json", v, error)) fail(error);
//   std::string text;
//   if (utf8Of(obj.if_contains("name"), text)) ...
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qx11::orn {

// Reads and parses a whole file; the value is an object or an array. Errors
// "cannot read <path>" and "invalid JSON in <path>"; the value is untouched then.
bool readJsonFile(const std::string& path, boost::json::value& value, std::string& error);

// Parses a request document: true only for a JSON object.
bool parseJsonObject(std::string_view text, boost::json::object& out);

// True with the text only for a string that is valid UTF-8 (absent values, non-strings
// and strings holding escaped lone surrogates give false; the output is untouched).
bool utf8Of(const boost::json::value* value, std::string& out);

// True only for a finite number that is not a boolean; the double is stored for every
// number, finite or not.
bool jsonNumber(const boost::json::value* value, double& out);

// A positive whole number (at least 1, no fraction).
bool jsonPositiveInteger(const boost::json::value* value, double& out);

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD,
// so a message that quotes client bytes is still valid JSON.
std::string lossyUtf8(std::string_view text);

// Compact JSON; {"error":"response is not serializable"} when writing fails.
std::string jsonFromObject(const boost::json::value& value);

// The boolean reading of a flag: true, a non-zero number or a non-empty string other
// than "0"/"false"/"no" read as true; a missing key, null, arrays and objects as false.
bool jsonFlag(const boost::json::value* value);

}  // namespace qx11::orn
