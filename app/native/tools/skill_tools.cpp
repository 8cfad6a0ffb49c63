// skill_get: one skill read from the engine through brisel's skills context and its typed
// "get" and "file" verbs, with the answer checked strictly against the request before it
// is handed on unchanged.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "app/terminal/brisel_identity.hpp"
#include "base/uuid.hpp"
#include "local_skills.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
using command::CommandFailure;

namespace {

constexpr std::int64_t kMaxRange = 1048576;

bool wellFormedDigest(const kc::Json* v) {
  if (!v || !v->is_string() || v->text.size() != 7 + 64 || v->text.rfind("blake3:", 0) != 0) return false;
  return std::all_of(v->text.begin() + 7, v->text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A whole JSON number from 0 to 2^64 - 1.
std::optional<double> unsignedInteger(const kc::Json* v) {
  if (!v || !v->is_number() || !std::isfinite(v->number) || v->number < 0 || std::floor(v->number) != v->number ||
      v->number > 18446744073709551615.0) {
    return std::nullopt;
  }
  return v->number;
}

// The text after the first `marker` up to `stop` (or the end); none without the marker.
std::optional<std::string> segment(const std::string& uri, const std::string& marker, const std::string& stop) {
  const auto at = uri.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = uri.find(stop, start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Decoded length of strict, padded standard base64; none when it is not.
std::optional<std::size_t> base64Length(const std::string& data) {
  if (data.size() % 4 != 0) return std::nullopt;
  const std::size_t pads = data.size() >= 2 && data.substr(data.size() - 2) == "==" ? 2 : (!data.empty() && data.back() == '=' ? 1 : 0);
  for (std::size_t i = 0; i < data.size() - pads; ++i) {
    const char c = data[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  }
  return data.size() / 4 * 3 - pads;
}

std::string localTargetPath(const std::string& uri) {
  std::string path = uri.rfind("local:", 0) == 0 ? uri.substr(6) : uri;
  if (!path.empty() && path[0] == '~') {
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + path.substr(1);
  }
  if (path.empty() || path[0] != '/') return {};
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

std::string skillGetTool(const ToolCall& call) {
  kc::Json args = kc::Json::object();
  for (const auto& m : call.args.members) {
    if (!m.second.is_null()) args.put(m.first, m.second);
  }
  static const std::set<std::string> kAllowed = {"selector", "uri", "view", "path", "offset_bytes", "length_bytes"};
  for (const auto& m : args.members) {
    if (!kAllowed.count(m.first)) throw CommandFailure("skill_get received an unknown argument.");
  }
  const kc::Json* selector = args.find("selector");
  if (selector && (!selector->is_object() || args.find("uri") ||
                   std::any_of(selector->members.begin(), selector->members.end(),
                               [](const auto& m) { return m.first != "uri" && m.first != "revision"; }))) {
    throw CommandFailure("skill_get requires either a selector with uri and optional revision, or uri.");
  }
  std::string uri = stringArgument(args, "uri").value_or(selector ? stringArgument(*selector, "uri").value_or("") : "");
  if (uri.empty()) throw CommandFailure("skill_get requires uri.");
  const kc::Json* viewArg = args.find("view");
  if (viewArg && !viewArg->is_string()) throw CommandFailure("skill_get view must be a string.");
  const std::string view = viewArg ? viewArg->text : "definition";
  if (view != "definition" && view != "metadata" && view != "overview" && view != "manifest" && view != "file") {
    throw CommandFailure("Unsupported skill_get view: " + view + ".");
  }
  if (view != "file" && (args.find("path") || args.find("offset_bytes") || args.find("length_bytes"))) {
    throw CommandFailure("skill_get path and byte ranges are only valid for view=file.");
  }
  const kc::Json* revisionArg = selector ? selector->find("revision") : nullptr;
  if (revisionArg && (!revisionArg->is_string() || revisionArg->text.empty())) {
    throw CommandFailure("skill_get revision must be a non-empty string.");
  }

  // Local skills: a path names one by its file, anything else by its slug as written.
  const std::string target = localTargetPath(uri);
  std::vector<LocalSkill> matches;
  for (LocalSkill& skill : NativeSessionRuntime::discoverLocalSkills(call.context.agentDir, std::nullopt, call.context.cwd.string())) {
    if (target.empty() ? skill.slug == uri : skill.path == target) matches.push_back(std::move(skill));
  }
  if (matches.size() > 1) {
    std::string paths;
    for (std::size_t i = 0; i < matches.size(); ++i) paths += (i ? "\n" : "") + matches[i].path;
    throw CommandFailure("Multiple local skills match " + uri + ". Read one by its path:\n" + paths);
  }
  if (matches.size() == 1) {
    if (view != "definition" || revisionArg) {
      throw CommandFailure("Local skills support definition reads only and have no Brisel revision.");
    }
    std::ifstream in(matches[0].path, std::ios::binary);
    if (!in) throw CommandFailure("Could not read " + matches[0].path + ".");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!kc::is_valid_utf8(text)) throw CommandFailure(matches[0].path + " is not UTF-8 text.");
    return text;
  }
  if (uri.rfind("local:", 0) == 0 || !target.empty()) {
    throw CommandFailure("Local skill is not in the available inventory: " + uri + ".");
  }

  const auto brisel = command::locate("brisel");
  const std::string contextText = terminal::runBriselSkillsContext(
      brisel, call.base.string(),
      {.agentDir = call.context.agentDir, .briselBind = call.context.briselBind, .quenchetDir = call.context.quenchetDir},
      call.base);
  kc::Json context;
  std::string error;
  const bool parsedContext = kc::parse_json(contextText, context, error);
  const kc::Json* handle = parsedContext ? context.find("context_handle") : nullptr;
  if (!handle || !handle->is_string() || handle->text.empty()) {
    throw CommandFailure("Invalid Brisel skills context: " + lossyPrefix(contextText, contextText.size()));
  }

  kc::Json pinned = kc::Json::object();
  pinned.put("uri", kc::Json::string_value(uri));
  if (revisionArg) pinned.put("revision", *revisionArg);
  const auto uriRevision = segment(uri, "/revisions/", "/");
  if (uriRevision && revisionArg && *uriRevision != revisionArg->text) {
    throw CommandFailure("skill_get selector contains conflicting revisions.");
  }
  const std::optional<std::string> expected = revisionArg ? std::optional(revisionArg->text) : uriRevision;

  const std::string requestId = base::Uuid::v4().str_upper();
  kc::Json request = kc::Json::object();
  request.put("schema_version", kc::Json::number_value(1));
  request.put("request_id", kc::Json::string_value(requestId));
  request.put("selector", std::move(pinned));
  const std::string verb = view == "file" ? "file" : "get";
  if (view == "file") {
    auto path = nonEmptyString(args, "path");
    if (!path) throw CommandFailure("skill_get with view=file requires path.");
    if (auto file = segment(uri, "/files/", "/files/")) {
      const auto decoded = percentDecoded(*file);
      if (!decoded || *decoded != *path) throw CommandFailure("skill_get selector file and path disagree.");
    }
    request.put("path", kc::Json::string_value(*path));
    if (const kc::Json* o = args.find("offset_bytes")) request.put("offset_bytes", *o);
    if (const kc::Json* l = args.find("length_bytes")) request.put("length_bytes", *l);
  } else {
    request.put("view", kc::Json::string_value(view));
  }
  const std::string requestText = kc::write_json(request);
  const std::int64_t cap = verb == "get" ? 4194304 : 8388608 + static_cast<std::int64_t>(requestText.size());
  const std::string output = command::run(brisel, {"skills", verb, "--request-json", "-", "--json", "--context-file", handle->text},
                                          {.timeout = 15,
                                           .agentDir = call.context.agentDir,
                                           .briselBind = call.context.briselBind,
                                           .quenchetDir = call.context.quenchetDir,
                                           .workingDirectory = call.base,
                                           .maxOutputBytes = cap,
                                           .stdinData = requestText,
                                           .cancel = call.context.cancel});
  const std::string quoted = lossyPrefix(output, output.size());
  kc::Json answer;
  if (!kc::parse_json(output, answer, error)) {
    throw CommandFailure("Invalid Brisel skills " + verb + " response: " + error + ". " + quoted);
  }
  const kc::Json* schema = answer.find("schema_version");
  const kc::Json* id = answer.find("request_id");
  const kc::Json* ok = answer.find("ok");
  if (!answer.is_object() || !schema || !schema->is_number() || schema->number != 1 || !id || !id->is_string() ||
      id->text != requestId || !ok || !ok->is_bool()) {
    throw CommandFailure("Brisel skills " + verb + " returned an invalid envelope: " + quoted);
  }
  if (!ok->is_true()) {
    const kc::Json* e = answer.find("error");
    if (!e || !e->is_object()) throw CommandFailure("Brisel skills " + verb + " returned an invalid error: " + quoted);
    if (call.context.cancel.cancelled()) throw command::CommandCancelled();
    throw CommandFailure(output);  // the engine's own refusal, handed on unchanged as an error result
  }
  const kc::Json* result = answer.find("result");
  if (!result || !result->is_object()) throw CommandFailure("Brisel skills " + verb + " returned no result: " + quoted);
  const kc::Json* summary = result->find("summary");
  const kc::Json* revision = view == "metadata" ? (summary && summary->is_object() ? summary->find("revision") : nullptr)
                                                : result->find("revision");
  if (!wellFormedDigest(revision) || (expected && revision->text != *expected)) {
    throw CommandFailure("Brisel skills " + verb + " returned a different or invalid revision: " + quoted);
  }
  if (view == "definition") {
    const kc::Json* content = result->find("content");
    if (!content || !content->is_object() || kc::string_field(*content, "kind", "") != "definition" ||
        !(content->find("text") && content->find("text")->is_string())) {
      throw CommandFailure("Brisel skill definition is missing: " + quoted);
    }
  } else if (view == "manifest") {
    const kc::Json* manifest = result->find("manifest");
    if (!manifest || !manifest->is_object()) throw CommandFailure("Brisel skill manifest is missing: " + quoted);
  } else if (view == "file") {
    const kc::Json zero = kc::Json::number_value(0), fullRange = kc::Json::number_value(kMaxRange);
    const auto offset = unsignedInteger(request.find("offset_bytes") ? request.find("offset_bytes") : &zero);
    const auto length = unsignedInteger(request.find("length_bytes") ? request.find("length_bytes") : &fullRange);
    const auto total = unsignedInteger(result->find("bytes_total"));
    const auto returnedOffset = unsignedInteger(result->find("offset_bytes"));
    const auto returned = unsignedInteger(result->find("bytes_returned"));
    const kc::Json* truncated = result->find("truncated");
    const kc::Json* encoding = result->find("encoding");
    const kc::Json* data = result->find("data");
    bool matches = offset && length && *length >= 1 && *length <= kMaxRange &&
                   kc::string_field(*result, "path", "\x01") == request.find("path")->text &&
                   wellFormedDigest(result->find("digest")) && total && returnedOffset && *returnedOffset == *offset &&
                   *total >= *offset && returned && truncated && truncated->is_bool() && encoding && encoding->is_string() &&
                   data && data->is_string();
    if (matches) {
      const double remaining = *total - *offset;
      matches = *returned == std::min(remaining, *length) && truncated->is_true() == (*returned < remaining);
    }
    if (!matches) throw CommandFailure("Brisel skill file did not match the requested range: " + quoted);
    std::size_t bytes = 0;
    if (encoding->text == "utf8") {
      bytes = data->text.size();
    } else if (encoding->text == "base64") {
      const auto decoded = base64Length(data->text);
      if (!decoded) throw CommandFailure("Brisel skill file returned invalid base64: " + quoted);
      bytes = *decoded;
    } else {
      throw CommandFailure("Brisel skill file returned an unknown encoding: " + quoted);
    }
    if (static_cast<double>(bytes) != *returned) throw CommandFailure("Brisel skill file byte count did not match its data: " + quoted);
  }
  if (call.context.cancel.cancelled()) throw command::CommandCancelled();
  return output;
}

}  // namespace velinto::native::tools
