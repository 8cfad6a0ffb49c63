// The state of a serving qx11-orn process and the dispatcher every request goes through:
// the transport turns an HTTP request or a stdio line into an operation name and a JSON
// object, and dispatchJson answers it (health, multi and embed here; the decision,
// multi-vector and voice operations in their own modules).
//
//   boost::json::object response;
//   std::string error;
//   if (!dispatchJson(server, "embed", request, response, error)) reply({"error": error});
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

#include "model-server/decision/hidden_state.hpp"
#include "model-server/decision/null_logits.hpp"
#include "model-server/heads/head_pack.hpp"

namespace qx11::orn {

struct OrnServer {
  OrnRuntime* runtime = nullptr;
  OrnPack* pack = nullptr;
  std::string model = "corvantis-1.1-orn";
  std::string lane = "bf16";
  std::string headDir;
  uint32_t ctx = 4096;
  double startedAt = 0;
  bool lmLogits = false, lmChoice = true, lmCalibrate = true, ovrScore = true;
  float logitTemp = 1.0f;
  NullLogitLru nullLogits;
  // The folder mv_index may save banks into (the head pack folder unless set).
  std::string bankDir;
};

// Seconds of the raw monotonic clock (it does not advance while the machine sleeps).
double uptimeSeconds();

bool dispatchJson(OrnServer& server, const std::string& op, const boost::json::object& request,
                  boost::json::object& response, std::string& error);
boost::json::object healthJson(const OrnServer& server);
std::string newId(const std::string& prefix);
boost::json::object usageJson(const OrnRuntime& runtime, uint64_t inputTokens, uint64_t cachedCandidates,
                              uint64_t prefilledTokens, double gpuSeconds, double latencyMs);

// Start and end of one request's measurement: the clock and the runtime's totals.
struct RequestMeter {
  explicit RequestMeter(const OrnRuntime& rt);
  boost::json::object usage(const OrnRuntime& rt, uint64_t inputTokens, uint64_t cached) const;
  uint64_t startNs = 0;
  uint64_t prefilled = 0;
  double gpu = 0;
};

bool handleMulti(OrnServer& server, const boost::json::object& request, boost::json::object& response,
                 std::string& error);
bool handleEmbed(OrnServer& server, const boost::json::object& request, boost::json::object& response,
                 std::string& error);

}  // namespace qx11::orn
