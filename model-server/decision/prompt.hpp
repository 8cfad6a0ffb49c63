// Everything textual on the road from a decision question to the reader model: the
// question record and its validation, JSON values as prompt text, neutralised chat
// control texts, the UTF-8 guard and the three prompt renderers. Every byte is fixed:
// the heads of a head pack were trained on exactly these prompts.
//
//   OrnQuestion q;
//   if (!parseQuestion("done", value, q, error)) return fail(error);
//   std::string prompt = renderPrompt(stateText, renderQuestionOf(q));
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qx11::orn {

struct OrnCandidate {
  std::string key;
  std::string text;
  double value = 0;
};

struct OrnQuestion {
  std::string key;
  std::string type;  // "bool", "noul", "choice" or "score"
  std::string instructions;
  std::vector<OrnCandidate> candidates;
  std::string fast_head;
  std::string schema;
};

struct OrnRenderQuestion {
  std::string key;
  std::string text;
  std::vector<std::pair<std::string, std::string>> options;
};

enum class OrnLogitMode { OptionLetter = 0, NumericScore = 1, YesNo = 2 };

extern const char* const kSystemInstruction;

bool parseQuestion(const std::string& key, const boost::json::value& object, OrnQuestion& question, std::string& error);
OrnRenderQuestion renderQuestionOf(const OrnQuestion& question);

std::string structuredText(const boost::json::value* value);
std::string structuredLogitStateText(const boost::json::value& value);
std::string sanitizeStateSpecials(std::string text);
// "text holds a NUL byte", "text ends inside a UTF-8 sequence" or "text is not valid UTF-8".
bool validUtf8(const std::string& text, std::string& error);

std::string renderPrompt(const std::string& state, const OrnRenderQuestion* question);
std::string renderDescriptor(const std::string& key, const std::string& text);
std::string renderLogitPrompt(const std::string& state, const OrnRenderQuestion& question, OrnLogitMode mode);

}  // namespace qx11::orn
