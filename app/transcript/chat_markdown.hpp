// The transcript's Markdown: the source of one message becomes display blocks (headings,
// list items, code blocks, table cells, paragraphs, quotes, rules), each a list of inline
// runs with emphasis, strong, code and link marks. Parsing is CommonMark with GitHub
// tables and strikethrough (cmark-gfm); this module decides what the views draw of it.
//
//   auto blocks = ChatMarkdown::blocks(reply.text, &token);   // off the GUI thread
//   for (const auto& b : blocks) draw(b.kind, b.runs);
//   bool live = ChatMarkdown::isLiveLink(run.link);           // http, https, mailto only
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base {
class CancelToken;
}

namespace velinto::transcript {

struct ChatMarkdown {
  // Inline marks of a run (a bit set).
  enum Intent : std::uint8_t { emphasis = 1, strong = 2, code = 4, strikethrough = 8 };

  // A stretch of text with one set of marks. `link` is the target as written (empty when
  // the run is no link); whether it may be opened is `isLiveLink`'s call.
  struct Run {
    std::string text;
    std::uint8_t intents = 0;
    std::string link;
    bool operator==(const Run&) const = default;
  };

  struct Block {
    enum class Kind { heading, list, code, table, paragraph, quote, rule };
    // Identity of the parser node the block comes from; kOutside for text outside every
    // block node.
    std::int64_t id = 0;
    Kind kind = Kind::paragraph;
    int level = 0;                         // heading
    std::string marker;                    // list: "•" or "<ordinal>."
    int depth = 0;                         // list: 0 for an item of a top-level list
    std::optional<std::string> language;   // code: the fence's language hint
    std::int64_t tableId = 0;              // table: the same for all cells of one table
    int row = 0, column = 0;               // table: row 0 is the header row
    std::vector<Run> runs;
    bool operator==(const Block&) const = default;

    // The characters of the block without marks.
    std::string plainText() const;
  };

  static constexpr std::int64_t kOutside = std::numeric_limits<std::int64_t>::min();

  struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("Markdown parse cancelled") {}
  };
  struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // The blocks of `source` in document order. Checks `cancel` before every run and
  // throws Cancelled (no partial result) once it is raised; throws ParseError when the
  // parser gives up. Pure; safe on any thread. Invalid UTF-8 reads as U+FFFD.
  static std::vector<Block> blocks(std::string_view source, const base::CancelToken* cancel = nullptr);

  // Space above block `index` of `blocks` in logical pixels, from the kinds of it and the
  // block before it: headings get the most air, list items in a row the least.
  static double blockTopSpacing(const std::vector<Block>& blocks, std::size_t index);

  // True for targets whose scheme is http, https or mailto (any letter case): only those
  // are drawn as links and opened; every other target reads as ordinary text.
  static bool isLiveLink(std::string_view target);
};

}  // namespace velinto::transcript
