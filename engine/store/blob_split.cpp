#include "engine/store/blob_split.hpp"

#include "engine/store/gateway_http.hpp"
#include "engine/store/white_space.hpp"

#include <boost/json.hpp>

namespace brisel::store {

namespace json = boost::json;

namespace {
constexpr std::string_view kInstruction =
    "Split one oversized multi-topic engineering memory record into 2 to 5 self-contained, atomic memory entries "
    "(each 80 to 650 characters). Keep every version number, path, command, port, CLI flag and identifier verbatim. "
    "Never invent, infer or summarise anything that the record does not state, and never use en or em dashes. Each "
    "entry must stand on its own and cover exactly one topic or one fact group. If the record must stay whole, answer "
    "{\"parts\":[]}. Otherwise answer only {\"parts\":[\"...\", \"...\"]} with the entries in the same order as the "
    "record.";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}
}  // namespace

std::string_view blob_split_instruction() { return kInstruction; }

std::string split_model(const LearningProfile& profile) {
  if (auto env = flash_model_from_env()) return *env;
  if (profile.flash_model) {
    if (auto t = trim_white_space(*profile.flash_model); !t.empty()) return std::string(t);
  }
  return std::string(kDefaultFlashModel);
}

base::Result<std::vector<std::string>> request_blob_split(const LearningProfile& profile, std::string_view api_key,
                                                          std::string_view text) {
  std::string_view base_url = profile.provider_base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string url = std::string(base_url) + "/chat/completions";
  json::object request{{"model", split_model(profile)},
                       {"temperature", 0},
                       {"max_tokens", 1800},
                       {"response_format", json::object{{"type", "json_object"}}},
                       {"messages", json::array{json::object{{"role", "system"}, {"content", kInstruction}},
                                                json::object{{"role", "user"}, {"content", text}}}}};
  auto body = provider_post_json(url, api_key, json::serialize(request), provider_request_timeout(profile));
  if (!body) return base::Error{body.error().code, learning_error_text(body.error())};

  boost::system::error_code ec;
  auto reply = json::parse(*body, ec);
  if (ec) return base::Error{"PROVIDER_ERROR", "PROVIDER_ERROR: provider response unparsable: " + ec.message()};
  const json::value* content = nullptr;
  if (auto* choices = reply.is_object() ? reply.as_object().if_contains("choices") : nullptr;
      choices && choices->is_array() && !choices->as_array().empty() && choices->as_array()[0].is_object())
    if (auto* message = choices->as_array()[0].as_object().if_contains("message"); message && message->is_object())
      content = message->as_object().if_contains("content");
  if (!content || !content->is_string()) return base::Error{"MODEL_SCHEMA_ERROR", "missing assistant content"};

  auto object = extract_json_object(content->as_string());
  if (!object) return base::Error{"MODEL_SCHEMA_ERROR", "split reply holds no JSON object"};
  const auto answer = json::parse(*object).as_object();
  std::vector<std::string> parts;
  if (auto* list = answer.if_contains("parts"); list && list->is_array())
    for (const auto& item : list->as_array()) {
      if (!item.is_string()) continue;
      std::string part(trim_white_space(item.as_string()));
      part = replace_all(replace_all(std::move(part), "\xE2\x80\x93", ","), "\xE2\x80\x94", ",");
      if (!part.empty()) parts.push_back(std::move(part));
    }
  if (parts.size() < 2) parts.clear();
  return parts;
}

}  // namespace brisel::store
