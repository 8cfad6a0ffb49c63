// web_fetch in mode fast, reduced to its direct fetch of one loopback page of about 200 KB
// of HTML, against `curl -s URL | html2text` on the same page. Report: the time ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/http/server.hpp"
#include "direct_fetch.hpp"

namespace {

std::string page() {
  std::string html = "<html><head><title>Release notes</title><style>p{color:red}</style></head><body><h1>Notes</h1>";
  for (int i = 0; i < 1500; ++i) {
    html += "<p>Item " + std::to_string(i) + ": the parser now accepts <b>CRLF</b> line endings &amp; keeps "
            "<a href=\"/x\">links</a> intact.</p>\n";
  }
  return html + "</body></html>";
}

struct Site {
  base::http::Server server;
  std::string url;
  Site() {
    const std::string html = page();
    server.route("GET", "/notes", [html](const base::http::Request&) {
      return base::http::Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, html};
    });
    if (!server.start()) std::abort();
    url = "http://127.0.0.1:" + std::to_string(server.port()) + "/notes";
  }
};

Site& site() {
  static Site s;
  return s;
}

void BM_DirectFetch(benchmark::State& state) {
  for (auto _ : state) {
    auto result = velinto::native::web::fetchDirectHTTP(site().url);
    if (result.text.empty()) state.SkipWithError("no text");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DirectFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlPipedToHtml2text(benchmark::State& state) {
  const std::string command = "curl -s " + site().url + " | html2text > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl | html2text failed (is html2text installed?)");
  }
}
BENCHMARK(BM_CurlPipedToHtml2text)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
