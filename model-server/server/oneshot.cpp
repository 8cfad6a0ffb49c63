#include "model-server/server/oneshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "model-server/decision/prompt.hpp"
#include "model-server/heads/head_pack.hpp"
#include "model-server/heads/heads.hpp"
#include "model-server/instant/visual_pack.hpp"
#include "model-server/server/orn_json.hpp"

namespace qx11::orn {
namespace json = boost::json;

namespace {

[[noreturn]] void probeFailed(const std::string& reason) { throw OrnFatal("probe failed: " + reason); }

std::vector<float> readTap(const std::string& path, uint32_t width) {
  const MappedF32 m = MappedF32::map(path, width);
  return std::vector<float>(m.data, m.data + m.count);
}

json::array floats(const std::vector<float>& v) { return json::array(v.begin(), v.end()); }

// Compact JSON with object keys in ascending order (the capture index is read by
// training scripts that diff it).
void writeSortedJson(const json::value& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const json::value*>> members;
    for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      out += json::serialize(json::value(members[i].first));
      out += ':';
      writeSortedJson(*members[i].second, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.get_array().size(); ++i) {
      if (i) out += ',';
      writeSortedJson(v.get_array()[i], out);
    }
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

bool writeAllFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

struct CaptureRow {
  std::string id, role, question, key, text;
  uint64_t tokens = 0, row = 0;
};

}  // namespace

int runProbe(const ServerOptions& o) {
  const OrnPack pack = loadPack(o.headDir);
  json::value request;
  std::string error;
  if (!readJsonFile(o.probeJson, request, error)) probeFailed(error);
  if (!request.is_object()) probeFailed("probe request is not an object");
  const json::object& r = request.get_object();
  std::string statePath;
  if (!utf8Of(r.if_contains("state_tap"), statePath) || statePath.empty()) probeFailed("probe request needs state_tap");
  const std::vector<float> state = readTap(statePath, pack.width);
  std::vector<float> phi, psi;
  towerEmbed(pack.phi, state.data(), phi);
  const json::value* candidates = r.if_contains("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) {
    probeFailed("probe request needs candidates");
  }
  std::vector<std::string> keys;
  std::vector<float> logits;
  json::object psis;
  for (const auto& c : candidates->get_array()) {
    if (!c.is_object()) probeFailed("probe candidate is not an object");
    std::string key, tap;
    if (!utf8Of(c.get_object().if_contains("key"), key) || key.empty()) probeFailed("probe candidate needs key");
    if (!utf8Of(c.get_object().if_contains("tap"), tap) || tap.empty()) probeFailed("probe candidate needs tap");
    const std::vector<float> tapState = readTap(tap, pack.width);
    towerEmbed(pack.psi, tapState.data(), psi);
    double dot = 0;
    for (uint32_t i = 0; i < pack.phi.out; ++i) dot += static_cast<double>(phi[i]) * static_cast<double>(psi[i]);
    logits.push_back(static_cast<float>(dot * std::exp(static_cast<double>(pack.logTau))));
    keys.push_back(key);
    psis[key] = floats(psi);
  }
  std::vector<double> p;
  softmaxInPlace(logits, p);
  json::object logitsByKey, probsByKey;
  for (size_t i = 0; i < keys.size(); ++i) logitsByKey[keys[i]] = logits[i], probsByKey[keys[i]] = p[i];
  json::object answer{{"phi", floats(phi)},
                      {"psi", std::move(psis)},
                      {"logits", std::move(logitsByKey)},
                      {"probabilities", std::move(probsByKey)},
                      {"log_tau", pack.logTau}};
  if (jsonFlag(r.if_contains("fast_heads"))) {
    std::vector<std::vector<double>> probs(pack.heads.size());
    std::vector<float> scratch;
    for (size_t h = 0; h < pack.heads.size(); ++h) fastHeadProbs(pack.heads[h], state.data(), pack.width, scratch, probs[h]);
    answer["fast_heads"] = fastHeadJson(pack, probs);
  }
  const std::string text = jsonFromObject(answer);
  std::printf("%s\n", text.c_str());
  return 0;
}

int runImagine(const ServerOptions& o, OrnRuntime&) {
  // The packs are looked up first, so a user learns which file or folder is missing.
  Qx11InstantVisual visual;
  qx11InstantResolve(visual, o.instantCodecDir, o.instantPackDir);
  std::string missing;
  if (!qx11InstantInstalled(visual, missing)) throw OrnFatal(qx11InstantNotInstalledError(missing));
  throw OrnFatal("instant visual is not installed: this build carries no instant image pipeline");
}

bool captureRun(OrnRuntime& rt, const std::string& input, const std::string& outPrefix, uint32_t limit,
                std::string& error) {
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    error = "cannot open " + input + ": " + std::strerror(errno);
    return false;
  }
  const std::string tapsPath = outPrefix + ".taps.f32";
  const int taps = ::open(tapsPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (taps < 0) {
    error = "cannot create " + tapsPath + ": " + std::strerror(errno);
    return false;
  }
  std::vector<CaptureRow> entries;
  std::map<std::string, std::pair<uint64_t, uint64_t>> seen;  // prompt -> tokens, row
  uint64_t rows = 0;
  bool failed = false;
  auto fail = [&](const std::string& message) {
    error = message;
    failed = true;
  };
  std::string line;
  while (!failed && std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    json::object obj;
    if (!parseJsonObject(line, obj)) {
      fail("capture row is not a JSON object: " + line.substr(0, 160));
      break;
    }
    std::string id;
    if (!utf8Of(obj.if_contains("id"), id) || id.empty()) {
      fail("capture row has no id");
      break;
    }
    const json::value* stateValue = obj.contains("state") ? obj.if_contains("state") : obj.if_contains("text");
    if (stateValue == nullptr) {
      fail("capture row " + id + " needs state/text");
      break;
    }
    std::string stateText;
    if (stateValue->is_string() && utf8Of(stateValue, stateText)) {
    } else if (stateValue->is_object() || stateValue->is_array()) {
      stateText = structuredLogitStateText(*stateValue);
    } else {
      fail("capture row " + id + " state/text must be a string, object or array");
      break;
    }
    std::vector<std::pair<CaptureRow, std::string>> rowEntries;
    const json::value* questionValue = obj.if_contains("question");
    if (questionValue != nullptr && questionValue->is_object()) {
      std::string qid;
      if (!utf8Of(questionValue->get_object().if_contains("id"), qid) || qid.empty()) qid = "q";
      OrnQuestion q;
      if (!parseQuestion(qid, *questionValue, q, error)) {
        failed = true;
        break;
      }
      const OrnRenderQuestion rq = renderQuestionOf(q);
      rowEntries.push_back({{id + "#" + qid, "state", qid, "", stateText}, renderPrompt(stateText, &rq)});
      for (const auto& c : q.candidates) {
        rowEntries.push_back({{id + "#" + qid + "#" + c.key, "descriptor", qid, c.key, c.text}, renderDescriptor(c.key, c.text)});
      }
    } else {
      rowEntries.push_back({{id, "state", "", "", stateText}, renderPrompt(stateText, nullptr)});
    }
    for (auto& [entry, prompt] : rowEntries) {
      if (auto it = seen.find(prompt); it != seen.end()) {
        entry.tokens = it->second.first;
        entry.row = it->second.second;
      } else {
        std::vector<uint32_t> tokens;
        std::vector<float> state;
        if (!stateForText(rt, prompt, limit, tokens, state, error)) {
          failed = true;
          break;
        }
        if (!writeAllFd(taps, reinterpret_cast<const char*>(state.data()), state.size() * sizeof(float))) {
          fail("write failed on " + tapsPath + ": " + std::strerror(errno));
          break;
        }
        entry.tokens = tokens.size();
        entry.row = rows++;
        entry.text = prompt;
        seen[prompt] = {entry.tokens, entry.row};
      }
      entries.push_back(entry);
      if (entries.size() % 200 == 0) std::fprintf(stderr, "qx11-orn: captured %zu rows\n", static_cast<size_t>(rows));
    }
  }
  const bool closed = ::close(taps) == 0;
  if (failed) return false;
  if (!closed) {
    error = "close failed on " + tapsPath;
    return false;
  }
  json::array index;
  for (const auto& e : entries) {
    json::object o{{"id", e.id}, {"role", e.role}, {"row", e.row}, {"tokens", e.tokens}};
    if (!e.text.empty()) o["text"] = e.text;
    if (!e.question.empty()) o["question"] = e.question;
    if (!e.key.empty()) o["key"] = e.key;
    index.emplace_back(std::move(o));
  }
  json::array tapList(rt.taps.begin(), rt.taps.end());
  const json::object document{{"schema", "corvantis.orn-taps.v1"}, {"dim", rt.width},    {"hidden", rt.hidden},
                              {"taps", std::move(tapList)},      {"rows", rows},         {"entries", entries.size()},
                              {"index", std::move(index)}};
  std::string text;
  writeSortedJson(document, text);
  const std::string indexPath = outPrefix + ".index.json";
  const int fd = ::open(indexPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + indexPath + ": " + std::strerror(errno);
    return false;
  }
  const bool wrote = writeAllFd(fd, text.data(), text.size());
  if (!(::close(fd) == 0 && wrote)) {
    error = "write failed on " + indexPath;
    return false;
  }
  std::fprintf(stderr, "qx11-orn: captured %zu unique rows, %zu entries into %s\n", static_cast<size_t>(rows),
               entries.size(), tapsPath.c_str());
  return true;
}

}  // namespace qx11::orn
