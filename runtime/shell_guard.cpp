#include "runtime/shell_guard.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "runtime/paths.hpp"

namespace velinto_rt {

namespace {

bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

struct Heredoc {
  std::string delimiter;
  bool strip_tabs = false;
};

std::string last_component(const std::string& word) {
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string strip_word_quotes(const std::string& word) {
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front())
    return word.substr(1, word.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\\') {
      if (i + 1 < word.size()) out.push_back(word[++i]);
      continue;
    }
    out.push_back(word[i]);
  }
  return out;
}

bool allows_recursive_grep(const std::string& word) {
  return word == "PI_ALLOW_RECURSIVE_GREP=true" || word == "PI_ALLOW_RECURSIVE_GREP=1";
}

// The command words of a segment after assignments, keywords and wrappers; nothing when
// the segment is exempt or has no command.
std::optional<std::vector<std::string>> unwrap_command_words(const std::vector<std::string>& words) {
  std::size_t i = 0;
  auto takes = [&](std::initializer_list<const char*> opts, const std::string& w) {
    for (const char* o : opts)
      if (w == o) return true;
    return false;
  };
  while (i < words.size()) {
    const std::string& w = words[i];
    if (is_env_assignment(w)) {
      if (allows_recursive_grep(w)) return std::nullopt;
      ++i;
      continue;
    }
    if (takes({"!", "do", "if", "then", "else", "elif", "while", "until"}, w)) {
      ++i;
      continue;
    }
    std::string name = last_component(w);
    if (name == "env") {
      ++i;
      while (i < words.size()) {
        const std::string& o = words[i];
        if (o == "--") { ++i; break; }
        if (takes({"-u", "-C", "-S"}, o)) { i += 2; continue; }
        if (starts_with(o, "-")) { ++i; continue; }
        if (is_env_assignment(o)) {
          if (allows_recursive_grep(o)) return std::nullopt;
          ++i;
          continue;
        }
        break;
      }
      continue;
    }
    if (name == "rtk") {
      ++i;
      if (i < words.size() && (words[i] == "proxy" || words[i] == "bypass")) ++i;
      continue;
    }
    if (takes({"time", "exec", "builtin", "nohup"}, name)) {
      ++i;
      continue;
    }
    if (name == "nice") {
      ++i;
      if (i < words.size() && words[i] == "-n" && i + 1 < words.size()) {
        i += 2;
      } else if (i < words.size() && words[i].size() > 1 && words[i][0] == '-' &&
                 words[i].find_first_not_of("0123456789", 1) == std::string::npos) {
        ++i;
      }
      continue;
    }
    if (name == "sudo") {
      ++i;
      while (i < words.size() && starts_with(words[i], "-")) {
        if (words[i] == "--") { ++i; break; }
        i += takes({"-u", "-g", "-C", "-p"}, words[i]) ? 2 : 1;
      }
      continue;
    }
    if (name == "command") {
      ++i;
      while (i < words.size() && starts_with(words[i], "-")) {
        if (words[i] == "--") { ++i; break; }
        if (words[i].size() > 1 && words[i].find_first_not_of("pvV", 1) == std::string::npos) { ++i; continue; }
        break;
      }
      if (i >= words.size()) return std::nullopt;
      continue;
    }
    if (name == "timeout" || name == "gtimeout") {
      ++i;
      while (i < words.size() && starts_with(words[i], "-")) i += takes({"-s", "-k"}, words[i]) ? 2 : 1;
      ++i;  // the duration
      continue;
    }
    if (name == "taskpolicy") {
      ++i;
      while (i < words.size() && starts_with(words[i], "-"))
        i += takes({"-c", "-d", "-g", "-l", "-p", "-t"}, words[i]) ? 2 : 1;
      continue;
    }
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  }
  return std::nullopt;
}

bool is_unguarded_recursive_grep(const std::vector<std::string>& cmd) {
  static const char* greps[] = {"grep", "egrep", "fgrep", "ggrep", "gegrep", "gfgrep"};
  std::string name = last_component(cmd[0]);
  bool is_grep = false;
  for (const char* g : greps) is_grep |= name == g;
  if (!is_grep || cmd.size() < 2) return false;
  static const char* valued_long[] = {"--file",     "--color",        "--colour",       "--label",
                                      "--regexp",   "--context",      "--devices",      "--exclude",
                                      "--include",  "--max-count",    "--directories",  "--binary-files",
                                      "--exclude-from", "--after-context", "--before-context"};
  bool recursive = false, guarded = false;
  std::optional<std::string> waiting;
  for (std::size_t i = 1; i < cmd.size(); ++i) {
    const std::string& a = cmd[i];
    if (waiting) {
      if ((*waiting == "-d" || *waiting == "--directories") && a == "recurse") recursive = true;
      waiting.reset();
      continue;
    }
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (starts_with(a, "--")) {
      if (a == "--recursive" || a == "--directories=recurse" || a == "--dereference-recursive") recursive = true;
      else if (a == "--exclude-dir") { guarded = true; waiting = a; }
      else if (starts_with(a, "--exclude-dir=")) guarded = true;
      else
        for (const char* v : valued_long)
          if (a == v) waiting = a;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      if (c == 'r' || c == 'R') {
        recursive = true;
        continue;
      }
      if (std::string_view("ABCDdefm").find(c) != std::string_view::npos) {
        std::string rest = a.substr(k + 1);
        if (rest.empty()) waiting = std::string("-") + c;
        else if (c == 'd' && rest == "recurse") recursive = true;
        break;
      }
    }
  }
  return recursive && !guarded;
}

}  // namespace

bool is_env_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto ident_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!ident_start(word[0])) return false;
  for (std::size_t i = 1; i < eq; ++i)
    if (!ident_start(word[i]) && !(word[i] >= '0' && word[i] <= '9')) return false;
  return true;
}

std::vector<std::vector<std::string>> parse_shell_segments(std::string_view text) {
  std::vector<std::vector<std::string>> segments;
  std::vector<std::string> segment;
  std::string word;
  bool started = false;
  std::vector<Heredoc> pending;
  auto end_word = [&] {
    if (started) segment.push_back(word);
    word.clear();
    started = false;
  };
  auto end_segment = [&] {
    end_word();
    if (!segment.empty()) segments.push_back(std::move(segment));
    segment.clear();
  };
  std::size_t i = 0;
  auto skip_heredoc_bodies = [&] {
    for (const auto& h : pending) {
      while (i < text.size()) {
        auto nl = text.find('\n', i);
        std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
        i = nl == std::string_view::npos ? text.size() : nl + 1;
        if (h.strip_tabs) while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == h.delimiter) break;
      }
    }
    pending.clear();
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
      ++i;
    } else if (c == '\n') {
      end_segment();
      ++i;
      skip_heredoc_bodies();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      end_segment();
      ++i;
      if ((c == '&' || c == '|') && i < text.size() && (text[i] == c || (c == '|' && text[i] == '&'))) ++i;
    } else if (c == '#' && !started) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '\'' || c == '"') {
      started = true;
      word.push_back(c);
      ++i;
      while (i < text.size() && text[i] != c) {
        if (c == '"' && text[i] == '\\' && i + 1 < text.size()) {
          word.push_back(text[i++]);
        }
        word.push_back(text[i++]);
      }
      if (i < text.size()) word.push_back(text[i++]);
    } else if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        i += 2;
      } else {
        started = true;
        word.push_back(c);
        if (i + 1 < text.size()) word.push_back(text[i + 1]);
        i += 2;
      }
    } else if (c == '<' && text.substr(i, 3) == "<<<") {
      started = true;
      word += "<<<";
      i += 3;
    } else if (c == '<' && text.substr(i, 2) == "<<") {
      end_word();
      i += 2;
      Heredoc h;
      if (i < text.size() && text[i] == '-') {
        h.strip_tabs = true;
        ++i;
      }
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      while (i < text.size()) {
        char d = text[i];
        if (d == ' ' || d == '\t' || d == '\n' || d == '\r' || std::string_view(";&|<>()").find(d) != std::string_view::npos)
          break;
        if (d == '\'' || d == '"') {
          auto close = text.find(d, i + 1);
          if (close == std::string_view::npos) close = text.size();
          h.delimiter.append(text.substr(i + 1, close - i - 1));
          i = close < text.size() ? close + 1 : close;
        } else if (d == '\\') {
          if (i + 1 < text.size()) {
            h.delimiter.push_back(text[i + 1]);
            i += 2;
          } else {
            h.delimiter.push_back(d);
            ++i;
          }
        } else {
          h.delimiter.push_back(d);
          ++i;
        }
      }
      if (!h.delimiter.empty()) pending.push_back(std::move(h));
    } else {
      started = true;
      word.push_back(c);
      ++i;
    }
  }
  end_segment();
  return segments;
}

std::optional<std::string> find_unguarded_recursive_grep(std::string_view command) {
  if (env_switch_on("PI_ALLOW_RECURSIVE_GREP")) return std::nullopt;
  for (const auto& segment : parse_shell_segments(command)) {
    std::vector<std::string> words;
    for (const auto& w : segment) words.push_back(strip_word_quotes(w));
    auto cmd = unwrap_command_words(words);
    if (!cmd || cmd->empty() || !is_unguarded_recursive_grep(*cmd)) continue;
    std::string report;
    for (std::size_t k = 0; k < cmd->size() && k < 6; ++k) {
      if (k) report += ' ';
      report += (*cmd)[k];
    }
    return base::utf8::first_chars(report, 120);
  }
  return std::nullopt;
}

std::string recursive_grep_deny_message(const std::string& report) {
  return "Blocked unguarded recursive grep (" + report +
         ") because it traverses .gitignore'd build, node_modules, and cache directories. Use `rg` instead, "
         "or pass explicit `--exclude-dir=...` if recursive grep is strictly required.";
}

std::optional<std::string> rtk_rewrite_command(const std::string& command) {
  if (env_switch_on("RTK_DISABLED")) return std::nullopt;
  std::string trimmed = trim(command);
  if (trimmed.empty() || trimmed.find('\n') != std::string::npos || trimmed.find("<<") != std::string::npos ||
      starts_with(trimmed, "RTK_DISABLED=") || starts_with(trimmed, "rtk bypass ") || starts_with(trimmed, "rtk proxy "))
    return std::nullopt;
  auto rtk = find_rtk_binary();
  if (!rtk) return std::nullopt;
  base::process::Options o;
  o.argv = {rtk->string(), "rewrite", "--", command};
  o.stderr_mode = base::process::Stdio::null;
  auto child = base::process::spawn(o);
  if (!child) return std::nullopt;
  std::string out;
  auto status = child->communicate(
      [&](base::process::Stream s, std::string_view d) {
        if (s == base::process::Stream::out) out.append(d);
      },
      std::chrono::milliseconds(500));
  if (!status) return std::nullopt;  // killed and reaped with the child handle
  if (!status->exited() || (status->code != 0 && status->code != 3)) return std::nullopt;
  if (!base::utf8::is_valid(out)) return std::nullopt;
  std::string rewritten = trim(out);
  if (rewritten.empty() || rewritten == trimmed) return std::nullopt;
  return rewritten;
}

json::object guard_verdict(const std::string& command) {
  json::object out;
  if (auto report = find_unguarded_recursive_grep(command)) {
    out["action"] = "deny";
    out["matched"] = *report;
    out["reason"] = recursive_grep_deny_message(*report);
  } else if (auto rewritten = rtk_rewrite_command(command)) {
    out["action"] = "rewrite";
    out["command"] = *rewritten;
  } else {
    out["action"] = "allow";
  }
  return out;
}

}  // namespace velinto_rt
