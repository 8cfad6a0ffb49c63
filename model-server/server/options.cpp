#include "model-server/server/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qx11::orn {

const char* const kServerUsage =
    "usage: qx11-orn --head-dir DIR [options]\n"
    "Serves the reader model and a head pack on 127.0.0.1 (HTTP, one request per connection) or as JSON lines on\n"
    "standard input and output.\n"
    "\n"
    "  --model-dir DIR        reader model directory (default $HOME/Models/corvantis-current)\n"
    "  --head-dir DIR         head pack directory (required for serving)\n"
    "  --lane bf16|q8|q4      precision lane of the reader (default bf16)\n"
    "  --ctx N                context limit in tokens (default 4096)\n"
    "  --block-rows N         prefill block rows, a multiple of 32 within ctx (default 512)\n"
    "  --cache-entries N      hidden-state cache capacity (default 512)\n"
    "  --port N               TCP port (default 8129)\n"
    "  --host ADDR            loopback IPv4 address to bind (default 127.0.0.1)\n"
    "  --stdio                serve JSON lines on standard input and output\n"
    "  --parent-pid PID       end when this process exits\n"
    "  --lm-logits, --no-lm-choice, --lm-calibrate, --no-lm-calibrate, --no-ovr-score, --logit-temp X\n"
    "                         switches of the decision handler\n"
    "  --capture-jsonl FILE --out-prefix PREFIX   capture run\n"
    "  --probe-json FILE      one-shot tower probe (needs --head-dir)\n"
    "  --imagine --prompt TEXT --out FILE.png [--seed N] [--n 1..4] [--temperature X]\n"
    "            [--instant-codec-dir DIR] [--instant-pack-dir DIR]   one-shot image generation\n"
    "  --geometry-profile NAME  reader geometry to accept: corvantis-1.1 (default) or tiny (test models)\n"
    "  --help                 this text\n";

uint64_t leadingUnsigned(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

namespace {

bool wholeDecimal(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

bool parseServerOptions(const std::vector<std::string>& args, ServerOptions& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " requires a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--model-dir") {
      if (!value(o.modelDir)) return false;
    } else if (a == "--head-dir") {
      if (!value(o.headDir)) return false;
    } else if (a == "--lane") {
      if (!value(o.lane)) return false;
    } else if (a == "--ctx") {
      if (!value(v)) return false;
      o.ctx = leadingUnsigned(v);
    } else if (a == "--block-rows") {
      if (!value(v)) return false;
      o.blockRows = leadingUnsigned(v);
    } else if (a == "--cache-entries") {
      if (!value(v)) return false;
      o.cacheEntries = leadingUnsigned(v) & 0xFFFFFFFFu;
    } else if (a == "--port") {
      if (!value(v)) return false;
      o.port = leadingUnsigned(v);
    } else if (a == "--host") {
      if (!value(o.host)) return false;
    } else if (a == "--stdio") {
      o.stdio = true;
    } else if (a == "--parent-pid") {
      if (!value(v)) return false;
      uint64_t pid = 0;
      if (!wholeDecimal(v, pid) || pid < 2 || pid > 0x7FFFFFFF) {
        error = "--parent-pid takes PID > 1";
        return false;
      }
      o.parentPid = static_cast<int>(pid);
    } else if (a == "--lm-logits") {
      o.lmLogits = true;
    } else if (a == "--no-lm-choice") {
      o.lmChoice = false;
    } else if (a == "--lm-calibrate") {
      o.lmCalibrate = true;
    } else if (a == "--no-lm-calibrate") {
      o.lmCalibrate = false;
    } else if (a == "--no-ovr-score") {
      o.ovrScore = false;
    } else if (a == "--logit-temp") {
      if (!value(v)) return false;
      o.logitTemp = std::strtof(v.c_str(), nullptr);
    } else if (a == "--capture-jsonl") {
      if (!value(o.captureJsonl)) return false;
    } else if (a == "--out-prefix") {
      if (!value(o.outPrefix)) return false;
    } else if (a == "--probe-json") {
      if (!value(o.probeJson)) return false;
    } else if (a == "--imagine") {
      o.imagine = true;
    } else if (a == "--prompt") {
      if (!value(o.prompt)) return false;
    } else if (a == "--out") {
      if (!value(o.out)) return false;
    } else if (a == "--seed") {
      if (!value(v)) return false;
      if (!wholeDecimal(v, o.seed)) {
        error = "--seed takes a non-negative integer";
        return false;
      }
      o.seedGiven = true;
    } else if (a == "--n") {
      if (!value(v)) return false;
      uint64_t n = 0;
      if (!wholeDecimal(v, n) || n < 1 || n > 4) {
        error = "--n takes an integer in 1..4";
        return false;
      }
      o.n = static_cast<uint32_t>(n);
    } else if (a == "--temperature") {
      if (!value(v)) return false;
      char* end = nullptr;
      const double t = v.empty() ? NAN : std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(t > 0 && t <= 4)) {
        error = "--temperature takes a number in (0, 4]";
        return false;
      }
      o.temperature = t;
    } else if (a == "--instant-codec-dir") {
      if (!value(o.instantCodecDir)) return false;
    } else if (a == "--instant-pack-dir") {
      if (!value(o.instantPackDir)) return false;
    } else if (a == "--geometry-profile") {
      if (!value(o.geometryProfile)) return false;
    } else {
      error = "unknown argument: " + a;
      return false;
    }
  }
  return true;
}

bool checkServerOptions(ServerOptions& o, std::string& error) {
  if (o.lane != "bf16" && o.lane != "q8" && o.lane != "q4") {
    error = "--lane must be bf16, q8 or q4";
    return false;
  }
  if (o.ctx == 0) {
    error = "--ctx must be positive";
    return false;
  }
  if (o.ctx > 0xFFFFFFFFu) o.ctx = 0xFFFFFFFFu;
  if (o.blockRows < 32 || o.blockRows % 32 != 0 || o.blockRows > o.ctx) {
    error = "--block-rows must be a multiple of 32 within ctx";
    return false;
  }
  if (o.port < 1 || o.port > 65535) {
    error = "--port must be within 1 and 65535";
    return false;
  }
  if (!o.captureJsonl.empty() && o.outPrefix.empty()) {
    error = "--capture-jsonl requires --out-prefix";
    return false;
  }
  if (o.imagine) {
    if (o.prompt.empty()) {
      error = "--imagine requires --prompt";
      return false;
    }
    if (o.out.empty()) {
      error = "--imagine requires --out (a .png path)";
      return false;
    }
    if (o.lane == "bf16") o.lane = "q4";
  } else if (o.captureJsonl.empty() && o.probeJson.empty() && o.headDir.empty()) {
    error = "--head-dir is required for serving (or pass --capture-jsonl / --probe-json / --imagine)";
    return false;
  }
  return true;
}

}  // namespace qx11::orn
