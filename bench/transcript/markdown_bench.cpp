// ChatMarkdown::blocks on a 200 KB reply against the parser alone (libcmark-gfm with the
// table and strikethrough extensions, the document freed again): the cost of turning the
// tree into display blocks on top of parsing. Goal: within 2x.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <string>

#include "app/transcript/chat_markdown.hpp"

namespace {

const std::string& reply200k() {
  static const std::string text = [] {
    const std::string section =
        "## Step\n\nI read `src/parser.cpp` and found **two** faults in *the loop*; see "
        "[the notes](https://example.org/notes) for the details of each one.\n\n"
        "1. The loop over lines\n   - ran once too often\n   - skipped ~~the~~ *the last* item\n2. The cache\n\n"
        "| File | Lines | State |\n|:--|--:|:-:|\n| parser.cpp | 412 | fixed |\n| lexer.cpp | 88 | unchanged |\n\n"
        "```cpp\nfor (std::size_t i = 0; i < lines.size(); ++i) {\n  emit(lines[i]);\n}\n```\n\n"
        "> Tests pass again; the long-line case is covered too.\n\n";
    std::string s;
    while (s.size() < 200 * 1024) s += section;
    return s;
  }();
  return text;
}

void BM_CmarkGfmParse(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  const std::string& text = reply200k();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_VALIDATE_UTF8);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* doc = cmark_parser_finish(parser);
    benchmark::DoNotOptimize(doc);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CmarkGfmParse)->Unit(benchmark::kMillisecond);

void BM_ChatMarkdownBlocks(benchmark::State& state) {
  const std::string& text = reply200k();
  for (auto _ : state) {
    auto blocks = velinto::transcript::ChatMarkdown::blocks(text);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChatMarkdownBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
