#include "model_state.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "credentials.hpp"
#include "fast_line_scanner.hpp"
#include "file_status.hpp"
#include "local_models.hpp"
#include "model_names.hpp"
#include "session_index.hpp"

namespace velinto::native {
namespace {

constexpr std::int64_t kChunkBytes = 256 * 1024;

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A model may think unless its id names a fast tier or a direct (non-thinking) variant.
bool reasons(const std::string& modelId) {
  if (modelId.find("fast") != std::string::npos || modelId.find("flash") != std::string::npos) return false;
  const std::string lower = settings::lower(modelId);
  return !(lower.size() >= 7 && lower.compare(lower.size() - 7, 7, "-direct") == 0);
}

}  // namespace

void NativeSessionStore::scanModelStateChunk(std::string_view bytes, std::int64_t offset, ModelStateScan& state) {
  std::size_t start = 0;
  if (offset > 0) {
    if (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos) {
      start = lf + 1;
      state.boundary = offset + static_cast<std::int64_t>(lf);
    }
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = start; at < bytes.size();) {
    std::size_t lf = bytes.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    if (end > at) lines.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  for (auto line = lines.rbegin(); line != lines.rend() && !state.done(); ++line) {
    ScannedLine v;
    if (!FastSessionLineScanner::scan(*line, v) || !v.type) continue;
    if (!state.thinkingLevel && *v.type == "thinking_level_change" && v.thinkingLevel) {
      state.thinkingLevel = v.thinkingLevel;
    } else if (!state.model && *v.type == "model_change" && nonEmpty(v.provider) && nonEmpty(v.modelId)) {
      state.model = ModelSelection{*v.provider, *v.modelId};
    } else if (!state.model && *v.type == "message" && v.role && *v.role == "assistant" && nonEmpty(v.messageProvider) &&
               nonEmpty(v.model)) {
      state.model = ModelSelection{*v.messageProvider, *v.model};
    }
  }
}

std::optional<std::string> NativeSessionRuntime::findLatestModelState(const std::filesystem::path& file,
                                                                      const std::optional<std::string>& agentDir) {
  ModelStateScan state;
  {
    FileDescriptor fd(openNoFollow(file, O_RDONLY));
    if (!fd.valid()) return std::nullopt;
    auto st = fileStatus(fd.get());
    if (!st || st->size < 1) return std::nullopt;
    std::string chunk;
    for (std::int64_t end = st->size; end > 0 && !state.done();) {
      const std::int64_t begin = std::max<std::int64_t>(0, end - kChunkBytes);
      chunk.resize(static_cast<std::size_t>(end - begin));
      try {
        NativeSessionStore::preadAll(fd.get(), chunk.data(), chunk.size(), begin, fileName(file));
      } catch (const std::exception&) {
        break;  // keep what was found
      }
      state.boundary = begin;
      NativeSessionStore::scanModelStateChunk(chunk, begin, state);
      if (begin == 0 || state.boundary <= 0 || state.boundary >= end) break;
      end = state.boundary;
    }
  }
  if (!state.thinkingLevel && !state.model) return std::nullopt;

  kc::Json record = kc::Json::object();
  record.put("type", kc::Json::string("model_state"));
  record.put("thinkingLevel", kc::Json::string_value(state.thinkingLevel.value_or("off")));
  if (state.model) {
    const ModelSelection& m = *state.model;
    bool reasoning = reasons(m.modelId);
    bool authenticated = false;
    if (settings::lower(m.provider).rfind("velinto-local-", 0) == 0) {
      authenticated = NativeLocalModels::model(m.provider, m.modelId).has_value();
      reasoning = false;
    } else {
      try {
        authenticated = hasChatCredential(m.provider, settings::VelintoKeychain::canonicalAgentDir(agentDir).string());
      } catch (const std::exception&) {
        authenticated = false;
      }
    }
    kc::Json model = kc::Json::object();
    model.put("provider", kc::Json::string_value(m.provider));
    model.put("id", kc::Json::string_value(m.modelId));
    model.put("name", kc::Json::string_value(humanModelName(m.provider, m.modelId, std::nullopt)));
    model.put("reasoning", kc::Json::boolean_value(reasoning));
    model.put("authenticated", kc::Json::boolean_value(authenticated));
    record.put("model", std::move(model));
  }
  try {
    return kc::write_json_utf8_safe(record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velinto::native
