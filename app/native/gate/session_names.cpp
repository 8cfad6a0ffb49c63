#include "session_names.hpp"

#include <re2/re2.h>
#include <unicode/ustring.h>
#include <unicode/ucasemap.h>

#include <memory>

#include "base/utf8.hpp"
#include "cascade_configuration.hpp"
#include "gate_text.hpp"
#include "local_models.hpp"
#include "session_errors.hpp"

namespace velinto::native {
namespace {

const char* kInvalid = "The naming model returned an invalid title or short ID.";

// Trims spaces, tabs and line breaks (and, with `marks`, backticks) from both ends.
std::string trimChars(const std::string& s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// Lower case by Unicode rules, for a locale-aware "contains".
std::string foldedCase(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return s;
  std::string out(s.size() * 2 + 8, '\0');
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return s;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

SessionNameProposal SessionNameProposal::parse(const std::string& answer) {
  std::string text = gate::trimmed(answer);
  if (text.rfind("```json", 0) == 0) text = text.substr(7);
  text = trimChars(text, "` \t\r\n");
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(text, doc, error)) throw CommandFailure("The naming model's answer is not JSON: " + error);
  if (!doc.is_object()) throw CommandFailure(kInvalid);
  const kc::Json* title = doc.find("title");
  const kc::Json* slug = doc.find("slug");
  if (!title || !title->is_string() || !slug || !slug->is_string()) throw CommandFailure(kInvalid);
  // Every run of white space becomes one space; quotes and backticks go from the ends.
  std::string cleaned;
  bool space = false;
  for (std::size_t i = 0; i < title->text.size();) {
    const std::size_t start = i;
    auto cp = base::utf8::decode(title->text, i);
    if (!cp) ++i;
    if (cp && gate::isWhiteSpace(*cp)) {
      space = true;
      continue;
    }
    if (space && !cleaned.empty()) cleaned.push_back(' ');
    space = false;
    cleaned.append(title->text, start, i - start);
  }
  cleaned = trimChars(cleaned, " \"'`");
  if (cleaned.empty()) throw CommandFailure(kInvalid);
  if (gate::characterCount(cleaned) > 80) cleaned = trimChars(gate::firstCharacters(cleaned, 80), " ");
  static const RE2 slugPattern("[a-z0-9]+(?:-[a-z0-9]+){1,3}");
  if (!RE2::FullMatch(slug->text, slugPattern)) throw CommandFailure(kInvalid);
  return {cleaned, slug->text};
}

namespace NativeInputGate {

std::optional<BackgroundModel> namingModel(const std::optional<std::string>& agentDir) {
  for (const auto& m : NativeLocalModels::cachedModels()) {
    if (m.isAutomaticCandidate && !m.isHostedBridge && foldedCase(m.modelId).find("velinto") != std::string::npos) {
      return BackgroundModel{m.provider, m.modelId};
    }
  }
  if (auto gateway = hostedGateway(agentDir)) return BackgroundModel{gateway->provider, "kestrum-flash"};
  if (allowsHostedBackground("kestrum-cloud")) return BackgroundModel{"kestrum-cloud", "kestrum-flash"};
  return std::nullopt;
}

SessionNameProposal proposeSessionName(const std::string& topic, const std::string& sessionId,
                                       const std::optional<std::string>& agentDir) {
  auto model = namingModel(agentDir);
  if (!model) throw CommandFailure("No conversation naming model is available.");
  CompletionRequest request{
      .systemPrompt = "Name this conversation. Return only JSON with title (a short, specific tab title) and slug (two or "
                      "three lowercase English words joined by hyphens).",
      .messages = {{"user", topic}},
      .sessionId = sessionId,
      .agentDir = agentDir,
      .model = *model,
      .maxTokens = 100,
      .timeoutSeconds = 20.0};
  return SessionNameProposal::parse(runSingleShotModelCompletion(request).text);
}

}  // namespace NativeInputGate
}  // namespace velinto::native
