// The topology JSON of a pack. Kept in its own file so that Boost.JSON is compiled once.
#include <boost/json.hpp>

#include "model-server/engine/pack.hpp"
#include "model-server/engine/qx11_error.hpp"

namespace qx11 {
namespace {

namespace json = boost::json;

[[noreturn]] void die(const std::string& m) { qx11Fail("qx11-pack", m); }

bool isNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

uint64_t asUnsigned(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) return static_cast<uint64_t>(v.get_int64());
  const double d = v.get_double();
  return d <= 0 ? 0 : static_cast<uint64_t>(d);
}

double asDouble(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return static_cast<double>(v.get_uint64());
}

std::string reqStr(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) die("topology field missing or not a string");
  return std::string(v->get_string());
}

uint32_t reqU32(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v || !isNumber(*v)) die("topology field missing");
  return static_cast<uint32_t>(asUnsigned(*v));
}

}  // namespace

Qx11Geometry parseTopologyJson(const char* text, size_t length) {
  json::value doc;
  try {
    boost::system::error_code ec;
    doc = json::parse(json::string_view(text, length), ec);
    if (ec) die("topology JSON parse");
  } catch (const std::exception&) {
    die("topology JSON parse");
  }
  if (!doc.is_object()) die("topology not an object");
  const json::object& o = doc.get_object();
  Qx11Geometry g;
  g.schema = reqStr(o, "schema");
  g.format = reqStr(o, "format");
  g.modelName = reqStr(o, "modelName");
  g.modelType = reqStr(o, "modelType");
  g.sourceSha256 = reqStr(o, "sourceSha256");
  g.layers = reqU32(o, "layers");
  g.hidden = reqU32(o, "hidden");
  g.inter = reqU32(o, "inter");
  g.qHeads = reqU32(o, "qHeads");
  g.kvHeads = reqU32(o, "kvHeads");
  g.headDim = reqU32(o, "headDim");
  g.vocab = reqU32(o, "vocab");
  g.block = reqU32(o, "block");
  const auto* tied = o.if_contains("tiedEmbeddings");
  if (!tied || !(tied->is_bool() || isNumber(*tied))) die("topology tiedEmbeddings");
  g.tiedEmbeddings = tied->is_bool() ? tied->get_bool() : asDouble(*tied) != 0.0;
  const auto* rope = o.if_contains("ropeTheta");
  g.ropeTheta = rope && isNumber(*rope) ? static_cast<float>(asDouble(*rope)) : 0.0f;
  if (const auto* sd = o.if_contains("scaleDtype")) {
    if (!sd->is_string() || sd->get_string() != "float16") die("topology scaleDtype must be \"float16\" when present");
    g.scaleDtype = "float16";
  }
  if (const auto* hs = o.if_contains("headScreen")) {
    if (!(hs->is_bool() || isNumber(*hs))) die("topology headScreen not a bool");
    g.headScreen = hs->is_bool() ? hs->get_bool() : asDouble(*hs) != 0.0;
  }
  if (!g.layers || !g.hidden || !g.inter || !g.qHeads || !g.kvHeads || !g.headDim || !g.vocab || !g.block) {
    die("topology geometry has a zero field");
  }
  if (g.sourceSha256.size() != 64) die("topology sourceSha256 not sha256");
  return g;
}

}  // namespace qx11
