#include "app/transcript/chat_markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <memory>

#include "base/cancel.hpp"
#include "base/utf8.hpp"

namespace velinto::transcript {
namespace {

// The block node kinds the builder tells apart; everything else (paragraphs, HTML blocks)
// counts as plain text.
enum class NodeKind {
  header, codeBlock, tableCell, tableRow, tableHeaderRow, table, thematicBreak, listItem,
  orderedList, unorderedList, blockQuote, other
};

struct Frame {
  NodeKind kind = NodeKind::other;
  std::int64_t id = 0;
  int level = 0;          // header level, list item ordinal, row index or cell column
  int children = 0;       // items of a list, body rows of a table, cells of a row
  int start = 1;          // ordered list start
  std::optional<std::string> language;
  std::size_t runsBefore = 0;  // runs placed before this node began
};

bool isBlock(cmark_node* n) {
  return (cmark_node_get_type(n) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
}

std::string_view typeString(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s ? std::string_view(s) : std::string_view();
}

std::string_view literalOf(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

std::string_view withoutFinalNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Walks the parse tree and turns each piece of text into a run placed by the chain of
// block nodes around it. The chain is a stack; the positions of list items, lists and
// quotes in it are kept aside so that placing a run costs the same at any depth.
class Builder {
 public:
  explicit Builder(const base::CancelToken* cancel) : cancel_(cancel) {}

  void enterBlock(cmark_node* n) {
    Frame f;
    f.id = nextId_++;
    const cmark_node_type type = cmark_node_get_type(n);
    const std::string_view ext = typeString(n);
    if (type == CMARK_NODE_HEADING) {
      f.kind = NodeKind::header;
      f.level = cmark_node_get_heading_level(n);
    } else if (type == CMARK_NODE_BLOCK_QUOTE) {
      f.kind = NodeKind::blockQuote;
    } else if (type == CMARK_NODE_LIST) {
      f.kind = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST ? NodeKind::orderedList : NodeKind::unorderedList;
      f.start = cmark_node_get_list_start(n);
    } else if (type == CMARK_NODE_ITEM) {
      f.kind = NodeKind::listItem;
      if (!stack_.empty()) {
        Frame& list = stack_.back();
        f.level = list.start + list.children++;
      }
    } else if (ext == "table") {
      f.kind = NodeKind::table;
    } else if (ext == "table_header" || ext == "table_row") {
      const bool header = ext == "table_header" || cmark_gfm_extensions_get_table_row_is_header(n);
      f.kind = header ? NodeKind::tableHeaderRow : NodeKind::tableRow;
      if (!header && !stack_.empty() && stack_.back().kind == NodeKind::table) f.level = ++stack_.back().children;
    } else if (ext == "table_cell") {
      f.kind = NodeKind::tableCell;
      if (!stack_.empty()) f.level = stack_.back().children++;
    }
    f.runsBefore = runCount_;
    push(std::move(f));
  }

  // An empty table cell still takes its place in the grid, as a block without text.
  void exitBlock() {
    if (stack_.back().kind == NodeKind::tableCell && runCount_ == stack_.back().runsBefore) addRun("", 0);
    pop();
  }

  // A leaf block (code block, HTML block, thematic break): its own node around its text.
  void leafBlock(cmark_node* n) {
    Frame f;
    f.id = nextId_++;
    const cmark_node_type type = cmark_node_get_type(n);
    std::string_view text;
    if (type == CMARK_NODE_CODE_BLOCK) {
      f.kind = NodeKind::codeBlock;
      std::string info;
      if (const char* s = cmark_node_get_fence_info(n)) info = s;
      const auto end = info.find_first_of(" \t");
      info = info.substr(0, end);
      if (!info.empty()) f.language = info;
      text = withoutFinalNewline(literalOf(n));
    } else if (type == CMARK_NODE_THEMATIC_BREAK) {
      f.kind = NodeKind::thematicBreak;
    } else {
      text = withoutFinalNewline(literalOf(n));  // raw HTML is shown as it was written
    }
    push(std::move(f));
    addRun(text, 0);
    pop();
  }

  void enterInline(cmark_node* n) {
    const cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_EMPH) ++emphasis_;
    else if (type == CMARK_NODE_STRONG) ++strong_;
    else if (type == CMARK_NODE_LINK) {
      const char* url = cmark_node_get_url(n);
      links_.emplace_back(url ? url : "");
    } else if (typeString(n) == "strikethrough") ++strike_;
  }

  void exitInline(cmark_node* n) {
    const cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_EMPH) --emphasis_;
    else if (type == CMARK_NODE_STRONG) --strong_;
    else if (type == CMARK_NODE_LINK) links_.pop_back();
    else if (typeString(n) == "strikethrough") --strike_;
  }

  void inlineLeaf(cmark_node* n) {
    std::uint8_t intents = marks();
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT: addRun(literalOf(n), intents); break;
      case CMARK_NODE_CODE: addRun(literalOf(n), intents | ChatMarkdown::code); break;
      case CMARK_NODE_SOFTBREAK: addRun(" ", intents); break;
      case CMARK_NODE_LINEBREAK: addRun("\n", intents); break;
      case CMARK_NODE_HTML_INLINE: addRun(literalOf(n), intents); break;
      default: break;
    }
  }

  std::vector<ChatMarkdown::Block> take() { return std::move(blocks_); }

 private:
  std::uint8_t marks() const {
    std::uint8_t m = 0;
    if (emphasis_ > 0) m |= ChatMarkdown::emphasis;
    if (strong_ > 0) m |= ChatMarkdown::strong;
    if (strike_ > 0) m |= ChatMarkdown::strikethrough;
    return m;
  }

  void push(Frame f) {
    const std::size_t at = stack_.size();
    if (f.kind == NodeKind::listItem) items_.push_back(at);
    if (f.kind == NodeKind::orderedList || f.kind == NodeKind::unorderedList) lists_.push_back(at);
    if (f.kind == NodeKind::blockQuote) ++quotes_;
    stack_.push_back(std::move(f));
  }

  void pop() {
    const std::size_t at = stack_.size() - 1;
    if (!items_.empty() && items_.back() == at) items_.pop_back();
    if (!lists_.empty() && lists_.back() == at) lists_.pop_back();
    if (stack_.back().kind == NodeKind::blockQuote) --quotes_;
    stack_.pop_back();
  }

  static void appendRun(std::vector<ChatMarkdown::Run>& runs, std::string_view text, std::uint8_t intents,
                        std::string_view link) {
    if (!runs.empty() && runs.back().intents == intents && runs.back().link == link) {
      runs.back().text += text;
    } else {
      runs.push_back({std::string(text), intents, std::string(link)});
    }
  }

  // Places one run: the innermost node decides the block's kind and identity; a run of
  // the last block's identity continues it, with a line feed between two nodes.
  void addRun(std::string_view text, std::uint8_t intents) {
    if (cancel_ && cancel_->cancelled()) throw ChatMarkdown::Cancelled();
    ++runCount_;
    const std::string_view link = links_.empty() ? std::string_view() : std::string_view(links_.back());
    if (stack_.empty()) {
      if (blocks_.empty() || blocks_.back().id != ChatMarkdown::kOutside) {
        ChatMarkdown::Block b;
        b.id = ChatMarkdown::kOutside;
        blocks_.push_back(std::move(b));
      }
      appendRun(blocks_.back().runs, text, intents, link);
      return;
    }
    const Frame& n = stack_.back();
    if (blocks_.empty() || blocks_.back().id != placedId(n)) {
      blocks_.push_back(placed(n));
    } else if (!remembered_ || *remembered_ != n.id) {
      appendRun(blocks_.back().runs, "\n", 0, {});
    }
    appendRun(blocks_.back().runs, text, intents, link);
    remembered_ = n.id;
  }

  // The identity of the block a run inside `n` belongs to: a list item's for text in an
  // item (unless a heading, code block, cell or rule is closer), else the node's own.
  std::int64_t placedId(const Frame& n) const {
    switch (n.kind) {
      case NodeKind::header:
      case NodeKind::codeBlock:
      case NodeKind::thematicBreak:
      case NodeKind::tableCell: return n.id;
      default: return items_.empty() ? n.id : stack_[items_.back()].id;
    }
  }

  ChatMarkdown::Block placed(const Frame& n) const {
    using Kind = ChatMarkdown::Block::Kind;
    ChatMarkdown::Block b;
    b.id = n.id;
    switch (n.kind) {
      case NodeKind::header: b.kind = Kind::heading; b.level = n.level; return b;
      case NodeKind::codeBlock: b.kind = Kind::code; b.language = n.language; return b;
      case NodeKind::thematicBreak: b.kind = Kind::rule; return b;
      case NodeKind::tableCell: {
        b.kind = Kind::paragraph;
        if (stack_.size() < 2) return b;
        const Frame& second = stack_[stack_.size() - 2];
        const Frame* table = nullptr;
        for (std::size_t i = stack_.size() - 1; i-- > 0;) {
          if (stack_[i].kind == NodeKind::table) { table = &stack_[i]; break; }
        }
        if (!table) return b;
        if (second.kind == NodeKind::tableRow || second.kind == NodeKind::tableHeaderRow) {
          b.kind = Kind::table;
          b.tableId = table->id;
          b.row = second.kind == NodeKind::tableRow ? second.level : 0;
          b.column = n.level;
        }
        return b;
      }
      default: break;
    }
    if (!items_.empty()) {
      const Frame& item = stack_[items_.back()];
      b.id = item.id;
      b.kind = Kind::list;
      const bool ordered = !lists_.empty() && stack_[lists_.back()].kind == NodeKind::orderedList;
      b.marker = ordered ? std::to_string(item.level) + "." : "\u2022";
      b.depth = static_cast<int>(items_.size()) - 1;
      return b;
    }
    b.kind = quotes_ > 0 ? Kind::quote : Kind::paragraph;
    return b;
  }

  const base::CancelToken* cancel_;
  std::vector<Frame> stack_;
  std::vector<std::size_t> items_, lists_;
  int quotes_ = 0;
  int emphasis_ = 0, strong_ = 0, strike_ = 0;
  std::vector<std::string> links_;
  std::int64_t nextId_ = 1;
  std::size_t runCount_ = 0;
  std::optional<std::int64_t> remembered_;
  std::vector<ChatMarkdown::Block> blocks_;
};

struct ParserFree { void operator()(cmark_parser* p) const { cmark_parser_free(p); } };
struct NodeFree { void operator()(cmark_node* n) const { cmark_node_free(n); } };
struct IterFree { void operator()(cmark_iter* i) const { cmark_iter_free(i); } };

bool isLeafBlock(cmark_node_type t) {
  return t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK || t == CMARK_NODE_THEMATIC_BREAK;
}

bool isInlineLeaf(cmark_node_type t) {
  return t == CMARK_NODE_TEXT || t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK || t == CMARK_NODE_CODE ||
         t == CMARK_NODE_HTML_INLINE;
}

}  // namespace

std::string ChatMarkdown::Block::plainText() const {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

std::vector<ChatMarkdown::Block> ChatMarkdown::blocks(std::string_view source, const base::CancelToken* cancel) {
  if (source.empty()) return {};
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
  if (!parser) throw ParseError("the Markdown parser could not start");
  for (const char* name : {"table", "strikethrough"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), source.data(), source.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) throw ParseError("the Markdown parser gave up on this text");
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(doc.get()));

  Builder builder(cancel);
  cmark_event_type ev;
  while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_DOCUMENT) continue;
    if (isBlock(n)) {
      if (isLeafBlock(type)) {
        if (ev == CMARK_EVENT_ENTER) builder.leafBlock(n);
      } else if (ev == CMARK_EVENT_ENTER) {
        builder.enterBlock(n);
      } else {
        builder.exitBlock();
      }
    } else if (!isInlineLeaf(type)) {
      // Containers (emphasis, links, strikethrough...) get an enter and an exit event.
      if (ev == CMARK_EVENT_ENTER) builder.enterInline(n);
      else builder.exitInline(n);
    } else {
      builder.inlineLeaf(n);
    }
  }
  auto result = builder.take();
  if (result.empty()) {
    Block whole;
    whole.id = kOutside;
    whole.runs.push_back({base::utf8::lossy(source), 0, {}});
    result.push_back(std::move(whole));
  }
  return result;
}

double ChatMarkdown::blockTopSpacing(const std::vector<Block>& blocks, std::size_t index) {
  using K = Block::Kind;
  if (index == 0 || index >= blocks.size()) return 0;
  const K p = blocks[index - 1].kind, c = blocks[index].kind;
  if (c == K::heading) return p == K::heading ? 24 : 32;
  if (p == K::code) return 26;
  if (p == K::heading) return 14;
  if (c == K::code || p == K::table || c == K::table || p == K::quote) return 26;
  if (p == K::list && c == K::list) return 12;
  if (c == K::quote || c == K::rule || p == K::rule) return 26;
  return 24;
}

bool ChatMarkdown::isLiveLink(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : target.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace velinto::transcript
