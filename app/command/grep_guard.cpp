#include "app/command/grep_guard.hpp"

#include <cstdlib>
#include <deque>
#include <set>
#include <vector>

namespace velinto::command {

namespace {

using Segment = std::vector<std::string>;

const std::set<std::string_view> kGrepNames{"grep", "egrep", "fgrep", "ggrep", "gegrep", "gfgrep"};
const std::set<char> kShortWithValue{'e', 'f', 'm', 'A', 'B', 'C', 'D', 'd'};
const std::set<std::string_view> kLongWithValue{
    "--regexp",  "--file",  "--max-count", "--after-context", "--before-context", "--context",
    "--devices", "--directories", "--binary-files", "--color", "--colour", "--label",
    "--exclude", "--exclude-from", "--exclude-dir", "--include"};
const std::set<std::string_view> kKeywords{"!", "do", "then", "else", "elif", "if", "while", "until"};
const std::set<std::string_view> kPlainPrefixes{"nohup", "time", "exec", "builtin"};
const std::set<std::string_view> kSudoWithValue{"-u", "-g", "-C", "-p"};
const std::set<std::string_view> kTaskpolicyWithValue{"-c", "-g", "-t", "-l", "-d", "-p"};
const std::set<std::string_view> kEnvWithValue{"-u", "-C", "-S"};
const std::set<std::string_view> kTimeoutWithValue{"-s", "-k"};

std::string_view lastComponent(std::string_view token) {
  auto slash = token.rfind('/');
  return slash == std::string_view::npos ? token : token.substr(slash + 1);
}

struct Heredoc {
  std::string delimiter;
  bool stripTabs;
};

// Splits a shell line into simple commands; quotes stay on the tokens.
class SegmentReader {
 public:
  explicit SegmentReader(std::string_view text) : text_(text) {}

  std::vector<Segment> read() {
    std::size_t i = 0;
    const std::size_t n = text_.size();
    while (i < n) {
      const char c = text_[i];
      if (c == '\n') {
        endWord();
        endSegment();
        ++i;
        if (!pending_.empty()) i = skipHeredocBodies(i);
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        endWord();
        ++i;
        continue;
      }
      if (c == '#' && !inWord_) {
        while (i < n && text_[i] != '\n') ++i;
        continue;
      }
      if (c == '\'') {
        std::size_t close = text_.find('\'', i + 1);
        if (close == std::string_view::npos) {
          token_.append(text_.substr(i));
          inWord_ = true;
          break;
        }
        token_.append(text_.substr(i, close - i + 1));
        inWord_ = true;
        i = close + 1;
        continue;
      }
      if (c == '"') {
        std::size_t j = i + 1;
        bool closed = false;
        while (j < n) {
          if (text_[j] == '\\' && j + 1 < n) {
            j += 2;
            continue;
          }
          if (text_[j] == '"') {
            closed = true;
            break;
          }
          ++j;
        }
        if (!closed) {
          token_.append(text_.substr(i));
          inWord_ = true;
          break;
        }
        token_.append(text_.substr(i, j - i + 1));
        inWord_ = true;
        i = j + 1;
        continue;
      }
      if (c == '\\' && i + 1 < n) {
        if (text_[i + 1] == '\n') {
          i += 2;
          continue;
        }
        token_.append(text_.substr(i, 2));
        inWord_ = true;
        i += 2;
        continue;
      }
      if (c == '<') {
        std::size_t run = 0;
        while (i + run < n && text_[i + run] == '<') ++run;
        if (run == 2) {
          endWord();
          i = readHeredocOperator(i + 2);
          continue;
        }
        token_.append(text_.substr(i, run));
        inWord_ = true;
        i += run;
        continue;
      }
      if (c == ';' || c == '|' || c == '&' || c == '(' || c == ')') {
        endWord();
        endSegment();
        ++i;
        if ((c == '|' || c == '&') && i < n && (text_[i] == c || (c == '|' && text_[i] == '&'))) ++i;
        continue;
      }
      token_.push_back(c);
      inWord_ = true;
      ++i;
    }
    endWord();
    endSegment();
    return std::move(segments_);
  }

 private:
  void endWord() {
    if (inWord_) current_.push_back(std::move(token_));
    token_.clear();
    inWord_ = false;
  }
  void endSegment() {
    if (!current_.empty()) segments_.push_back(std::move(current_));
    current_.clear();
  }

  // After "<<": an optional "-", blanks, then the delimiter word.
  std::size_t readHeredocOperator(std::size_t i) {
    const std::size_t n = text_.size();
    bool strip = false;
    if (i < n && text_[i] == '-') {
      strip = true;
      ++i;
    }
    while (i < n && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    std::string delimiter;
    while (i < n) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
          c == '>' || c == '(' || c == ')')
        break;
      if (c == '\'' || c == '"') {
        std::size_t close = text_.find(c, i + 1);
        if (close == std::string_view::npos) {
          delimiter.append(text_.substr(i + 1));
          i = n;
          break;
        }
        delimiter.append(text_.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
      if (c == '\\' && i + 1 < n) {
        delimiter.push_back(text_[i + 1]);
        i += 2;
        continue;
      }
      delimiter.push_back(c);
      ++i;
    }
    if (!delimiter.empty()) pending_.push_back({std::move(delimiter), strip});
    return i;
  }

  std::size_t skipHeredocBodies(std::size_t i) {
    const std::size_t n = text_.size();
    while (!pending_.empty() && i < n) {
      Heredoc doc = std::move(pending_.front());
      pending_.pop_front();
      while (i < n) {
        std::size_t end = text_.find('\n', i);
        std::string_view line = text_.substr(i, end == std::string_view::npos ? n - i : end - i);
        i = end == std::string_view::npos ? n : end + 1;
        if (doc.stripTabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == doc.delimiter) break;
      }
    }
    return i;
  }

  std::string_view text_;
  std::string token_;
  bool inWord_ = false;
  Segment current_;
  std::vector<Segment> segments_;
  std::deque<Heredoc> pending_;
};

std::string stripQuotes(const std::string& token) {
  if (token.size() >= 2 && ((token.front() == '\'' && token.back() == '\'') || (token.front() == '"' && token.back() == '"')))
    return token.substr(1, token.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\' && i + 1 < token.size()) {
      out.push_back(token[++i]);
      continue;
    }
    out.push_back(token[i]);
  }
  return out;
}

bool isAssignment(std::string_view token) {
  auto eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(token[0])) return false;
  for (std::size_t i = 1; i < eq; ++i)
    if (!letter(token[i]) && !(token[i] >= '0' && token[i] <= '9')) return false;
  return true;
}

bool isOptOut(std::string_view token) {
  return token == "PI_ALLOW_RECURSIVE_GREP=1" || token == "PI_ALLOW_RECURSIVE_GREP=true";
}

bool startsWithDash(std::string_view token) { return !token.empty() && token[0] == '-'; }

// Removes assignments and wrapper commands; none when the segment opts out.
std::optional<Segment> unwrap(const Segment& tokens) {
  std::size_t i = 0;
  const std::size_t n = tokens.size();
  while (i < n) {
    const std::string& t = tokens[i];
    const std::string_view name = lastComponent(t);
    if (isAssignment(t)) {
      if (isOptOut(t)) return std::nullopt;
      ++i;
    } else if (kKeywords.count(t) || kPlainPrefixes.count(name)) {
      ++i;
    } else if (name == "command") {
      ++i;
      while (i < n && startsWithDash(tokens[i])) {
        if (tokens[i++] == "--") break;
      }
    } else if (name == "env") {
      ++i;
      while (i < n) {
        const std::string& o = tokens[i];
        if (o == "--") {
          ++i;
          break;
        }
        if (kEnvWithValue.count(o)) i += 2;
        else if (startsWithDash(o)) ++i;
        else if (isAssignment(o)) {
          if (isOptOut(o)) return std::nullopt;
          ++i;
        } else break;
      }
    } else if (name == "nice") {
      ++i;
      if (i < n && tokens[i] == "-n" && i + 1 < n) {
        i += 2;
      } else if (i < n && tokens[i].size() > 1 && tokens[i][0] == '-' &&
                 tokens[i].find_first_not_of("0123456789", 1) == std::string::npos) {
        ++i;
      }
    } else if (name == "taskpolicy") {
      ++i;
      while (i < n && startsWithDash(tokens[i])) i += kTaskpolicyWithValue.count(tokens[i]) ? 2 : 1;
    } else if (name == "timeout" || name == "gtimeout") {
      ++i;
      while (i < n && startsWithDash(tokens[i])) i += kTimeoutWithValue.count(tokens[i]) ? 2 : 1;
      if (i < n) ++i;  // the duration
    } else if (name == "sudo") {
      ++i;
      while (i < n && startsWithDash(tokens[i])) {
        if (tokens[i] == "--") {
          ++i;
          break;
        }
        i += kSudoWithValue.count(tokens[i]) ? 2 : 1;
      }
    } else if (name == "rtk") {
      ++i;
      if (i < n && (tokens[i] == "bypass" || tokens[i] == "proxy")) ++i;
    } else {
      break;
    }
  }
  if (i >= n) return Segment{};
  return Segment(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
}

// True when the grep's options make it recursive without an excluded folder; false also
// when the scan cannot tell (an exclusion as the last word).
bool isUnguardedRecursive(const Segment& grep) {
  bool recursive = false, guarded = false;
  std::optional<std::string> pending;
  for (std::size_t i = 1; i < grep.size(); ++i) {
    const std::string& t = grep[i];
    if (pending) {
      if ((*pending == "-d" || *pending == "--directories") && t == "recurse") recursive = true;
      pending.reset();
      continue;
    }
    if (t == "--") break;
    if (!startsWithDash(t) || t == "-") continue;
    if (t.rfind("--", 0) == 0) {
      if (t == "--recursive" || t == "--dereference-recursive" || t == "--directories=recurse") {
        recursive = true;
      } else if (t == "--exclude-dir") {
        guarded = true;
        if (i + 1 == grep.size()) return false;
        pending = t;
      } else if (t.rfind("--exclude-dir=", 0) == 0) {
        guarded = true;
        if (i + 1 == grep.size()) return false;
      } else if (kLongWithValue.count(t)) {
        pending = t;
      }
      continue;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char letter = t[k];
      if (letter == 'r' || letter == 'R') {
        recursive = true;
      } else if (kShortWithValue.count(letter)) {
        std::string rest = t.substr(k + 1);
        if (rest.empty()) pending = std::string("-") + letter;
        else if (letter == 'd' && rest == "recurse") recursive = true;
        break;
      }
    }
  }
  return recursive && !guarded;
}

std::string summary(const Segment& tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size() && i < 6; ++i) {
    if (i) out.push_back(' ');
    out += tokens[i];
  }
  if (out.size() > 120) out.resize(120);
  return out;
}

}  // namespace

std::optional<std::string> findUnguardedRecursiveGrep(std::string_view commandLine,
                                                      const std::optional<std::map<std::string, std::string>>& environment) {
  std::optional<std::string> optOut;
  if (environment && !environment->empty()) {
    if (auto it = environment->find("PI_ALLOW_RECURSIVE_GREP"); it != environment->end()) optOut = it->second;
  }
  if (!optOut) {
    if (const char* value = std::getenv("PI_ALLOW_RECURSIVE_GREP")) optOut = value;
  }
  if (optOut && (*optOut == "1" || *optOut == "true")) return std::nullopt;

  for (const Segment& raw : SegmentReader(commandLine).read()) {
    Segment cleaned;
    for (const auto& token : raw) cleaned.push_back(stripQuotes(token));
    auto segment = unwrap(cleaned);
    if (!segment || segment->empty()) continue;
    if (!kGrepNames.count(lastComponent(segment->front())) || segment->size() < 2) continue;
    if (isUnguardedRecursive(*segment)) return summary(*segment);
  }
  return std::nullopt;
}

}  // namespace velinto::command
