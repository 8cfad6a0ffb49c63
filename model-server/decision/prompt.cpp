#include "model-server/decision/prompt.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model-server/server/orn_json.hpp"

namespace qx11::orn {

const char* const kSystemInstruction =
    "You answer closed decision questions about the supplied state. Each question names its type and its options; "
    "answer with the options given. Evidence you do not have is not an answer.";

namespace {

std::string printf17g(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string printfG(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Compact JSON with object keys in ascending byte order and "/" written as "\/".
void writeSorted(const boost::json::value& v, std::string& out);

void writeString(std::string_view s, std::string& out) {
  std::string quoted = boost::json::serialize(boost::json::value(s));
  for (char c : quoted) {
    if (c == '/') out += '\\';
    out += c;
  }
}

void writeSorted(const boost::json::value& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const boost::json::value*>> members;
    for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      writeString(members[i].first, out);
      out += ':';
      writeSorted(*members[i].second, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      writeSorted(e, out);
    }
    out += ']';
  } else if (v.is_string()) {
    writeString(v.get_string(), out);
  } else {
    out += boost::json::serialize(v);
  }
}

const char* const kSpecials[4] = {"<|im_start|>", "<|im_end|>", "<think>", "</think>"};

bool integral(const boost::json::value& v, double& out) {
  return jsonNumber(&v, out) && std::floor(out) == out;
}

}  // namespace

std::string structuredText(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_bool()) return value->get_bool() ? "true" : "false";
  if (value->is_number()) return printf17g(value->to_number<double>());
  std::string text = "[";
  writeSorted(*value, text);
  text += "]";
  if (text.size() < 2) return {};
  return text.substr(1, text.size() - 2);
}

std::string sanitizeStateSpecials(std::string text) {
  for (const char* token : kSpecials) {
    const std::string t = token;
    const std::string r = t.substr(0, 1) + " " + t.substr(1);
    size_t at = 0;
    while ((at = text.find(t, at)) != std::string::npos) {
      text.replace(at, t.size(), r);
      at += r.size();
    }
  }
  return text;
}

std::string structuredLogitStateText(const boost::json::value& value) {
  if (value.is_object() && value.get_object().size() > 2) {
    for (const char* key : {"message", "new_user_message", "user_message"}) {
      const boost::json::value* current = value.get_object().if_contains(key);
      std::string s;
      if (current != nullptr && current->is_string() && !current->get_string().empty()) {
        s = std::string(current->get_string());
        boost::json::object rest = value.get_object();
        rest.erase(key);
        boost::json::value restValue(std::move(rest));
        return sanitizeStateSpecials(structuredText(&restValue)) + "\n\nCURRENT " + key + ":\n" +
               sanitizeStateSpecials(s);
      }
    }
  }
  return sanitizeStateSpecials(structuredText(&value));
}

bool validUtf8(const std::string& text, std::string& error) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = b[i];
    if (c == 0) {
      error = "text holds a NUL byte";
      return false;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    uint32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3, cp = c & 0x07, min = 0x10000;
    } else {
      error = "text is not valid UTF-8";
      return false;
    }
    if (n - i - 1 < need) {
      error = "text ends inside a UTF-8 sequence";
      return false;
    }
    for (size_t k = 1; k <= need; ++k) {
      const unsigned cc = b[i + k];
      if (cc < 0x80 || cc > 0xBF) {
        error = "text is not valid UTF-8";
        return false;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      error = "text is not valid UTF-8";
      return false;
    }
    i += need + 1;
  }
  return true;
}

bool parseQuestion(const std::string& key, const boost::json::value& object, OrnQuestion& q, std::string& error) {
  const std::string who = "question " + key;
  if (!object.is_object()) {
    error = who + " is not an object";
    return false;
  }
  const boost::json::object& o = object.get_object();
  q = OrnQuestion();
  q.key = key;
  if (!utf8Of(o.if_contains("type"), q.type)) {
    error = who + " has no string type";
    return false;
  }
  q.instructions = structuredText(o.if_contains("instructions"));
  utf8Of(o.if_contains("fast_head"), q.fast_head);
  utf8Of(o.if_contains("schema"), q.schema);
  const boost::json::value* criteria = o.if_contains("criteria");
  if (q.type == "bool" || q.type == "noul") {
    for (const char* k : {"false", "true"}) {
      std::string text;
      if (criteria != nullptr && criteria->is_object()) text = structuredText(criteria->get_object().if_contains(k));
      q.candidates.push_back({k, text.empty() ? std::string(k) : text, 0});
    }
    return true;
  }
  if (q.type == "choice") {
    if (criteria == nullptr || !criteria->is_object() || criteria->get_object().empty()) {
      error = who + " (choice) needs a criteria object naming each choice";
      return false;
    }
    if (criteria->get_object().size() > 255) {
      error = who + " (choice) names over 255 choices";
      return false;
    }
    for (const auto& kv : criteria->get_object()) {
      if (kv.key().empty()) {
        error = who + " (choice) has an empty key";
        return false;
      }
      q.candidates.push_back({std::string(kv.key()), structuredText(&kv.value()), 0});
    }
    std::sort(q.candidates.begin(), q.candidates.end(),
              [](const OrnCandidate& a, const OrnCandidate& b) { return a.key < b.key; });
    return true;
  }
  if (q.type == "score") {
    if (criteria != nullptr && criteria->is_array() && !criteria->get_array().empty()) {
      const auto& levels = criteria->get_array();
      if (levels.size() > 16) {
        error = who + " (score) lists over 16 levels";
        return false;
      }
      for (size_t i = 0; i < levels.size(); ++i) {
        q.candidates.push_back({std::to_string(i), structuredText(&levels[i]), static_cast<double>(i)});
      }
      return true;
    }
    const boost::json::value* scale = o.if_contains("scale");
    if (scale == nullptr || !scale->is_array() || scale->get_array().size() != 2) {
      error = who + " (score) needs a criteria level list or an integer scale";
      return false;
    }
    double lo = 0, hi = 0;
    if (!integral(scale->get_array()[0], lo) || !integral(scale->get_array()[1], hi) || !(lo < hi)) {
      error = who + " (score) scale must be two increasing integers";
      return false;
    }
    if (hi - lo > 15) {
      error = who + " (score) scale spans over 16 levels";
      return false;
    }
    for (double v = lo; v <= hi; v += 1) q.candidates.push_back({printfG(v), printfG(v), v});
    return true;
  }
  error = who + " has unsupported type " + q.type + " (want bool, noul, choice or score)";
  return false;
}

OrnRenderQuestion renderQuestionOf(const OrnQuestion& q) {
  OrnRenderQuestion r;
  r.key = q.key;
  r.text = q.instructions;
  for (const auto& c : q.candidates) r.options.emplace_back(c.key, c.text);
  return r;
}

std::string renderPrompt(const std::string& state, const OrnRenderQuestion* question) {
  std::string p = "<|im_start|>system\n";
  p += kSystemInstruction;
  p += "<|im_end|>\n<|im_start|>user\nSTATE\n";
  p += state;
  p += "<|im_end|>\n";
  if (question != nullptr) {
    p += "<|im_start|>user\nQUESTION\n" + question->text + "\nOPTIONS\n";
    for (const auto& [key, text] : question->options) p += "- " + key + ": " + text + "\n";
    p += "<|im_end|>\n";
  }
  p += "<|im_start|>assistant\n<think>\n";
  return p;
}

std::string renderDescriptor(const std::string& key, const std::string& text) {
  return "<|im_start|>user\nOPTION " + key + "\n" + text + "<|im_end|>\n<|im_start|>assistant\n<think>\n";
}

std::string renderLogitPrompt(const std::string& state, const OrnRenderQuestion& question, OrnLogitMode mode) {
  std::string p = "<|im_start|>system\n";
  p += kSystemInstruction;
  p += "<|im_end|>\n<|im_start|>user\nSTATE\n" + state;
  p += "<|im_end|>\n<|im_start|>user\nQUESTION\n" + question.text + "\nOPTIONS\n";
  for (size_t i = 0; i < question.options.size(); ++i) {
    const auto& [key, text] = question.options[i];
    switch (mode) {
      case OrnLogitMode::OptionLetter:
        p += static_cast<char>(65 + i);
        p += ") " + key;
        if (!text.empty()) p += ": " + text;
        break;
      case OrnLogitMode::NumericScore:
        p += key;
        if (!text.empty() && text != key) p += ": " + text;
        break;
      case OrnLogitMode::YesNo:
        p += key == "true" ? "Yes" : "No";
        if (!text.empty() && text != key) p += ": " + text;
        break;
    }
    p += "\n";
  }
  switch (mode) {
    case OrnLogitMode::OptionLetter:
      p += "Reply with ONLY the single option letter (A, B, C, ...):";
      break;
    case OrnLogitMode::NumericScore:
      p += "Reply with ONLY the single numeric score:";
      break;
    case OrnLogitMode::YesNo:
      p += "Reply with ONLY Yes or No:";
      break;
  }
  p += "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return p;
}

}  // namespace qx11::orn
