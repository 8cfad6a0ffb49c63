// NativeWebTools: the `web_fetch` tool as the native agent calls it: argument checks, the
// engine for the mode, and the text the model reads (page content under "Untrusted page
// content:"). Only the direct fetch exists here: the browser modes answer that they are
// not available in this build.
//
//   installWebToolRoute();                                          // once at start-up
//   auto [text, isError] = NativeWebTools::execute("web_fetch", R"({"url":"https://example.com"})");
#pragma once

#include <optional>
#include <string>

#include "direct_fetch.hpp"

namespace velinto::native {

namespace NativeWebTools {

struct Request {
  std::string url;
  std::string mode = "fast";
  std::optional<std::string> cssSelector, waitSelector;
  int waitMs = 0;
  bool residential = false;
  std::optional<std::string> proxyCountry;
};

// Throws command::CommandFailure with the sentence the model reads.
Request validate(const std::string& name, const std::string& argumentsJSON);

struct Rendered {
  std::string text;
  bool isError = false;
};
Rendered render(const web::WebResult& result);

// The tool declaration of web_fetch, as a JSON array of one function.
std::string declarationsJSON();

Rendered execute(const std::string& name, const std::string& argumentsJSON);

}  // namespace NativeWebTools

void installWebToolRoute();

}  // namespace velinto::native
