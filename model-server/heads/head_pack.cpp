#include "model-server/heads/head_pack.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.hpp"
#include "base/xdg.hpp"
#include "model-server/server/orn_json.hpp"

namespace qx11::orn {
namespace {

namespace json = boost::json;

[[noreturn]] void fatal(const std::string& message) { throw OrnFatal(message); }

const json::object* objectAt(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

bool nonEmptyString(const json::value* v, std::string& out) { return utf8Of(v, out) && !out.empty(); }

bool isHexDigest(const std::string& s) {
  if (s.size() != 71 || s.compare(0, 7, "blake3:") != 0) return false;
  for (size_t i = 7; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct TensorEntry {
  const float* data = nullptr;
  uint64_t count = 0;
};

class Loader {
 public:
  explicit Loader(const std::string& dir) : dir_(dir) {}

  OrnPack run() {
    OrnPack pack;
    pack.dir = dir_;
    json::value root;
    std::string error;
    if (!readJsonFile(dir_ + "/head.json", root, error)) fatal(error);
    if (!root.is_object()) fatal("head.json is not an object: " + dir_);
    const json::object& o = root.get_object();
    if (!utf8Of(o.if_contains("schema"), pack.schema) || pack.schema != "corvantis.orn-heads.v1") {
      fatal("unsupported head schema in " + dir_ + "/head.json (want corvantis.orn-heads.v1)");
    }
    if (!nonEmptyString(o.if_contains("model"), pack.model)) pack.model = "corvantis-1.1-orn";
    pack.boolTrained = flag(o.if_contains("bool_trained"));
    pack.gateOrthogonalV5Verified = flag(o.if_contains("gate_orthogonal_v5_verified"));
    reader(o, pack);
    towers(o, pack);
    weights(o, pack);
    towerTensors(pack);
    fastHeads(o, pack);
    routing(o, pack);
    banks(o, pack);
    mvHead(o, pack);
    mvBanks(o, pack);
    for (const auto& [name, t] : tensors_) pack.tensors[name] = t.data;
    return pack;
  }

 private:
  static bool flag(const json::value* v) {
    if (v == nullptr || v->is_null()) return false;
    if (v->is_bool()) return v->get_bool();
    if (v->is_number()) return v->to_number<double>() != 0;
    return jsonFlag(v);
  }

  void reader(const json::object& o, OrnPack& pack) {
    const json::object* r = objectAt(o, "reader");
    if (r == nullptr) fatal("head.json has no reader geometry");
    const json::value* taps = r->if_contains("taps");
    if (taps == nullptr || !taps->is_array() || taps->get_array().empty()) fatal("head.json reader.taps missing");
    for (const auto& t : taps->get_array()) {
      double d = 0;
      if (!jsonPositiveInteger(&t, d) || d > 4294967295.0) fatal("head.json reader.taps must be positive integers");
      pack.taps.push_back(static_cast<uint32_t>(d));
    }
    double hidden = 0, width = 0;
    if (!jsonPositiveInteger(r->if_contains("hidden"), hidden) || hidden > 1e9) fatal("head.json reader.hidden missing");
    pack.hidden = static_cast<uint32_t>(hidden);
    if (!jsonNumber(r->if_contains("width"), width) || width != static_cast<double>(pack.taps.size()) * hidden) {
      fatal("head.json reader.width must equal taps * hidden");
    }
    if (width > 4294967295.0) fatal("head.json reader.width must equal taps * hidden");
    pack.width = static_cast<uint32_t>(width);
    double eps = 0;
    if (jsonNumber(r->if_contains("norm_eps"), eps) && !(eps > 0)) fatal("head.json reader.norm_eps must be positive");
    const std::pair<const char*, std::string*> digests[3] = {
        {"text_blake3", &pack.textBlake3}, {"text_q8_blake3", &pack.textQ8Blake3}, {"text_q4_blake3", &pack.textQ4Blake3}};
    for (const auto& [key, out] : digests) {
      const json::value* v = r->if_contains(key);
      if (v == nullptr || v->is_null()) continue;
      if (!utf8Of(v, *out)) fatal(std::string("head.json reader.") + key + " must be a string");
      if (!isHexDigest(*out)) fatal(std::string("head.json reader.") + key + " must be blake3:<64 lowercase hex>");
    }
  }

  void towers(const json::object& o, OrnPack& pack) {
    const json::object* t = objectAt(o, "towers");
    for (auto [name, tower] : {std::pair<const char*, OrnTower*>{"phi", &pack.phi}, {"psi", &pack.psi}}) {
      const json::object* x = t ? objectAt(*t, name) : nullptr;
      if (x == nullptr) fatal(std::string("head.json towers.") + name + " missing");
      double in = 0, hidden = 0, out = 0;
      if (!jsonNumber(x->if_contains("in"), in) || in != pack.width) {
        fatal(std::string("towers.") + name + ".in must equal reader.width");
      }
      if (!jsonPositiveInteger(x->if_contains("hidden"), hidden) || hidden > 1e8) {
        fatal(std::string("towers.") + name + ".hidden missing");
      }
      if (!jsonPositiveInteger(x->if_contains("out"), out) || out > 1e8) fatal(std::string("towers.") + name + ".out missing");
      tower->in = pack.width;
      tower->hidden = static_cast<uint32_t>(hidden);
      tower->out = static_cast<uint32_t>(out);
    }
    if (pack.phi.hidden != pack.psi.hidden || pack.phi.out != pack.psi.out) {
      fatal("head.json phi and psi towers must share hidden and out");
    }
    double tau = 0;
    if (!jsonNumber(t->if_contains("log_tau"), tau)) fatal("head.json towers.log_tau missing");
    pack.logTau = static_cast<float>(tau);
  }

  void weights(const json::object& o, OrnPack& pack) {
    const json::object* w = objectAt(o, "weights");
    if (w == nullptr) fatal("head.json weights block missing");
    std::string file;
    if (!nonEmptyString(w->if_contains("file"), file)) fatal("head.json weights.file missing");
    double bytes = 0;
    if (!jsonNumber(w->if_contains("bytes"), bytes) || !(bytes > 0) || bytes > 1.0e15) {
      fatal("head.json weights.bytes missing");
    }
    const size_t count = static_cast<size_t>(std::floor(bytes / 4));
    pack.weights = MappedF32::map(dir_ + "/" + file, count);
    if (std::floor(bytes) != bytes || static_cast<double>(count) * 4 != bytes) {
      fatal("head.json weights.bytes must be a float32 multiple");
    }
    const json::value* tensors = w->if_contains("tensors");
    if (tensors == nullptr || !tensors->is_array() || tensors->get_array().empty()) {
      fatal("head.json weights.tensors missing");
    }
    for (const auto& entry : tensors->get_array()) {
      if (!entry.is_object()) fatal("weights.tensors entry is not an object");
      const json::object& e = entry.get_object();
      std::string name;
      if (!nonEmptyString(e.if_contains("name"), name)) fatal("weights.tensors entry has no name");
      double offset = 0;
      if (!jsonNumber(e.if_contains("offset"), offset) || offset < 0 || std::floor(offset) != offset) {
        fatal("tensor " + name + " offset invalid");
      }
      if (std::fmod(offset, 64.0) != 0) fatal("tensor " + name + " offset is not a multiple of 64 bytes");
      const json::value* shape = e.if_contains("shape");
      if (shape == nullptr || !shape->is_array() || shape->get_array().empty()) fatal("tensor " + name + " shape missing");
      double elements = 1;
      for (const auto& d : shape->get_array()) {
        double dim = 0;
        if (!jsonPositiveInteger(&d, dim)) fatal("tensor " + name + " shape must be positive integers");
        elements *= dim;
      }
      if (offset + 4 * elements > static_cast<double>(pack.weights.bytes)) {
        fatal("tensor " + name + " runs past the declared weight bytes");
      }
      if (tensors_.count(name)) fatal("duplicate tensor " + name + " in head.json");
      tensors_[name] = {pack.weights.data + static_cast<size_t>(offset) / 4, static_cast<uint64_t>(elements)};
    }
  }

  const float* lookup(const std::string& name, uint64_t expected, bool required) {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) {
      if (required) fatal("head.json declares no tensor " + name);
      return nullptr;
    }
    if (it->second.count != expected) {
      fatal("tensor " + name + " holds " + std::to_string(it->second.count) + " floats, expected " +
            std::to_string(expected));
    }
    return it->second.data;
  }

  void towerTensors(OrnPack& pack) {
    for (auto [name, t] : {std::pair<std::string, OrnTower*>{"phi", &pack.phi}, {"psi", &pack.psi}}) {
      t->w1 = lookup(name + ".w1", uint64_t{t->in} * t->hidden, true);
      t->b1 = lookup(name + ".b1", t->hidden, true);
      t->w2 = lookup(name + ".w2", uint64_t{t->hidden} * t->out, true);
      t->b2 = lookup(name + ".b2", t->out, true);
    }
  }

  void buildHead(const json::object& e, const std::string& name, uint32_t fixedClasses, OrnPack& pack) {
    OrnFastHead head;
    head.name = name;
    double classes = 0;
    if (!jsonNumber(e.if_contains("classes"), classes) || classes < 2 || std::floor(classes) != classes ||
        classes > 65536) {
      fatal("fast head " + name + " must declare an integer class count >= 2");
    }
    if (fixedClasses != 0 && classes != fixedClasses) {
      fatal("fast head " + name + " must declare " + std::to_string(fixedClasses) + " classes");
    }
    head.classes = static_cast<uint32_t>(classes);
    const json::value* labels = e.if_contains("labels");
    if (labels == nullptr || !labels->is_array() || labels->get_array().size() != head.classes) {
      fatal("fast head " + name + " labels must match its class count");
    }
    for (const auto& l : labels->get_array()) {
      std::string label;
      if (!nonEmptyString(&l, label)) fatal("fast head " + name + " label is not a non-empty string");
      head.labels.push_back(label);
    }
    if (const json::value* t = e.if_contains("temperature")) {
      double temp = 0;
      if (!jsonNumber(t, temp) || !(temp > 0)) fatal("fast head " + name + " temperature must be positive");
      head.temperature = static_cast<float>(temp);
    }
    head.w = lookup(tensorName(name, "w"), uint64_t{head.classes} * pack.width, true);
    head.b = lookup(tensorName(name, "b"), head.classes, false);
    pack.headIndex[name] = pack.heads.size();
    pack.heads.push_back(std::move(head));
  }

  void fastHeads(const json::object& o, OrnPack& pack) {
    static const std::pair<const char*, uint32_t> kCore[7] = {
        {"input_gate", 8},       {"todo_timing", 3},      {"memory_worth", 4}, {"model_route", 5},
        {"thinking_budget", 4}, {"context_salience", 3}, {"shell_intent", 5}};
    const json::value* list = o.if_contains("fast_heads");
    if (list == nullptr || !list->is_array() || list->get_array().size() <= 6) {
      fatal("head.json must declare at least the seven core fast heads");
    }
    const json::array& entries = list->get_array();
    for (const auto& [core, classes] : kCore) {
      const json::object* found = nullptr;
      for (const auto& e : entries) {
        std::string name;
        if (e.is_object() && utf8Of(e.get_object().if_contains("name"), name) && name == core) found = &e.get_object();
      }
      if (found == nullptr) fatal(std::string("head.json is missing fast head ") + core);
      buildHead(*found, core, classes, pack);
    }
    for (const auto& e : entries) {
      std::string name;
      if (!e.is_object() || !nonEmptyString(e.get_object().if_contains("name"), name)) continue;
      if (pack.headIndex.count(name)) continue;
      buildHead(e.get_object(), name, 0, pack);
    }
  }

  void routing(const json::object& o, OrnPack& pack) {
    const json::object* r = objectAt(o, "routing");
    const json::object* heads = r ? objectAt(*r, "fast_heads") : nullptr;
    if (heads == nullptr) return;
    for (const auto& kv : *heads) {
      const std::string name(kv.key());
      if (!kv.value().is_object()) fatal("routing entry must be an object");
      if (!pack.headIndex.count(name)) fatal("routing names unknown fast head " + name);
      const json::object& e = kv.value().get_object();
      double blend = 0;
      if (!jsonNumber(e.if_contains("blend"), blend) || blend < 0 || blend > 1) {
        fatal("routing." + name + ".blend must be within 0 and 1");
      }
      const json::value* schemas = e.if_contains("schemas");
      if (schemas == nullptr || !schemas->is_array()) continue;
      std::vector<std::string> names;
      for (const auto& s : schemas->get_array()) {
        std::string schema;
        if (!nonEmptyString(&s, schema)) fatal("routing." + name + ".schemas entries must be strings");
        names.push_back(schema);
      }
      for (const auto& schema : names) pack.routes[schema] = {name, static_cast<float>(blend)};
    }
  }

  std::vector<std::string> metaKeys(const std::string& meta, size_t expected, const std::string& countMessage,
                                    const std::string& typeMessage) {
    json::value v;
    std::string error;
    if (!readJsonFile(dir_ + "/" + meta, v, error)) fatal(error);
    const json::value* keys = v.is_object() ? v.get_object().if_contains("keys") : nullptr;
    if (keys == nullptr || !keys->is_array() || keys->get_array().size() != expected) fatal(countMessage);
    std::vector<std::string> out;
    for (const auto& k : keys->get_array()) {
      std::string key;
      if (!utf8Of(&k, key)) fatal(typeMessage);
      out.push_back(key);
    }
    return out;
  }

  void banks(const json::object& o, OrnPack& pack) {
    const json::object* b = objectAt(o, "banks");
    if (b == nullptr) return;
    for (const auto& kv : *b) {
      const std::string name(kv.key());
      if (!kv.value().is_object()) fatal("banks entry must be an object");
      const json::object& e = kv.value().get_object();
      OrnBank bank;
      bank.name = name;
      if (!nonEmptyString(e.if_contains("file"), bank.file)) fatal("bank " + name + " file missing");
      double rows = 0, dim = 0;
      if (!jsonPositiveInteger(e.if_contains("rows"), rows) || rows > 4294967295.0) fatal("bank " + name + " rows missing");
      if (!jsonNumber(e.if_contains("dim"), dim) || dim != pack.phi.out) {
        fatal("bank " + name + " dim must equal the tower width");
      }
      bank.rows = static_cast<uint32_t>(rows);
      bank.dim = static_cast<uint32_t>(dim);
      std::string meta;
      if (nonEmptyString(e.if_contains("meta"), meta)) {
        bank.keys = metaKeys(meta, bank.rows, "bank " + name + " meta keys must name every row",
                             "bank " + name + " keys must be strings");
      }
      bank.data = MappedF32::map(dir_ + "/" + bank.file, size_t{bank.rows} * bank.dim);
      pack.banks[name] = std::move(bank);
    }
  }

  void mvHead(const json::object& o, OrnPack& pack) {
    const json::object* h = objectAt(o, "mv_head");
    if (h == nullptr) return;
    double dim = 0;
    if (jsonNumber(h->if_contains("dim"), dim) && dim != 64) fatal("mv_head.dim must be 64");
    pack.mvInDim = pack.width;
    pack.mvDim = 64;
    pack.mvProjW = lookup("mv.proj.w", uint64_t{pack.width} * 64, true);
    pack.mvProjB = lookup("mv.proj.b", 64, false);
    pack.mvEnabled = true;
    if (const float* gate = lookup("mv.query_gate", 257, false)) {
      std::memcpy(pack.queryGate.params, gate, sizeof pack.queryGate.params);
      pack.queryGate.loaded = true;
    }
    double auxIn = 64;
    const json::value* aux = h->if_contains("b_aux_in_dim");
    if (aux != nullptr && aux->is_number() && !aux->is_bool()) auxIn = aux->to_number<double>();
    if (std::isfinite(auxIn) && auxIn >= 1 && std::floor(auxIn) == auxIn && auxIn < 1e8) {
      const uint32_t in = static_cast<uint32_t>(auxIn);
      if (const float* w = lookup("mv.b_aux.w", uint64_t{in} * 64, false)) {
        pack.baux.inDim = in;
        pack.baux.outDim = 64;
        pack.baux.weights.assign(w, w + size_t{in} * 64);
      }
    }
  }

  void mvBanks(const json::object& o, OrnPack& pack) {
    const json::object* b = objectAt(o, "mv_banks");
    if (b == nullptr) return;
    for (const auto& kv : *b) {
      const std::string name(kv.key());
      if (!kv.value().is_object()) fatal("mv_banks entry must be an object");
      const json::object& e = kv.value().get_object();
      std::string file, error, meta;
      if (!nonEmptyString(e.if_contains("file"), file)) fatal("mv_bank " + name + " file missing");
      qx11_mv::Qx11MvBank bank;
      if (!bank.loadMmap(dir_ + "/" + file, error)) fatal(error);
      if (nonEmptyString(e.if_contains("meta"), meta)) {
        bank.keys = metaKeys(meta, bank.count, "mv_bank " + name + " meta keys mismatch",
                             "mv_bank " + name + " keys must be strings");
      }
      bank.name = name;
      pack.mvBanks[name] = std::move(bank);
    }
  }

  std::string dir_;
  std::map<std::string, TensorEntry> tensors_;
};

// BLAKE3 of a reader file, remembered per (path, size, modification time) under the
// user's cache folder so a multi-gigabyte file is hashed once, not at every start.
std::string laneFileDigest(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fatal("cannot stat " + path + ": " + std::strerror(errno));
  const std::string key = path + "\t" + std::to_string(st.st_size) + "\t" +
                          std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
                          std::to_string(st.st_mtim.tv_nsec);
  std::filesystem::path cache;
  if (auto dir = base::xdg::cache_home()) cache = *dir / "qx11-orn" / "reader-digests.tsv";
  if (!cache.empty()) {
    std::ifstream in(cache);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.rfind('\t');
      if (tab != std::string::npos && line.compare(0, tab, key) == 0 && tab == key.size()) return line.substr(tab + 1);
    }
  }
  auto digest = base::digest::blake3_file(path);
  if (!digest) fatal("cannot hash " + path);
  if (!cache.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cache.parent_path(), ec);
    std::ofstream out(cache, std::ios::app);
    out << key << "\t" << *digest << "\n";
  }
  return *digest;
}

std::string componentDigest(const std::string& path, const std::string& component, bool underComponents) {
  json::value v;
  std::string error;
  if (!readJsonFile(path, v, error) || !v.is_object()) return {};
  const json::object* o = &v.get_object();
  if (underComponents) o = objectAt(*o, "components");
  const json::object* c = o ? objectAt(*o, component.c_str()) : nullptr;
  std::string digest;
  if (c == nullptr || !nonEmptyString(c->if_contains("blake3"), digest)) return {};
  return digest;
}

}  // namespace

MappedF32::~MappedF32() {
  if (data != nullptr) ::munmap(const_cast<float*>(data), bytes);
}

MappedF32::MappedF32(MappedF32&& other) noexcept { *this = std::move(other); }

MappedF32& MappedF32::operator=(MappedF32&& other) noexcept {
  if (this != &other) {
    if (data != nullptr) ::munmap(const_cast<float*>(data), bytes);
    data = other.data, count = other.count, bytes = other.bytes;
    other.data = nullptr, other.count = 0, other.bytes = 0;
  }
  return *this;
}

MappedF32 MappedF32::map(const std::string& path, size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fatal("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    fatal("cannot stat " + path + ": " + std::strerror(e));
  }
  if (static_cast<uint64_t>(st.st_size) != uint64_t{count} * 4) {
    ::close(fd);
    fatal(path + ": file size " + std::to_string(st.st_size) + " != declared " + std::to_string(uint64_t{count} * 4));
  }
  MappedF32 m;
  if (count == 0) {
    ::close(fd);
    return m;
  }
  void* addr = ::mmap(nullptr, count * 4, PROT_READ, MAP_SHARED, fd, 0);
  const int e = errno;
  ::close(fd);
  if (addr == MAP_FAILED) fatal("cannot mmap " + path + ": " + std::strerror(e));
  m.data = static_cast<const float*>(addr);
  m.count = count;
  m.bytes = count * 4;
  return m;
}

std::string tensorName(const std::string& head, const std::string& suffix) { return "fh." + head + "." + suffix; }

OrnPack loadPack(const std::string& dir) { return Loader(dir).run(); }

void checkPackAgainstReader(const OrnPack& pack, const std::string& lane, const std::string& modelDir,
                            const std::vector<uint32_t>& readerTaps, uint32_t readerWidth, uint32_t readerHidden) {
  std::string key = "reader.text_blake3", component = "text.bin";
  const std::string* digest = &pack.textBlake3;
  if (lane == "q8") key = "reader.text_q8_blake3", component = "text-q8.bin", digest = &pack.textQ8Blake3;
  if (lane == "q4") key = "reader.text_q4_blake3", component = "text-q4.bin", digest = &pack.textQ4Blake3;
  if (digest->empty()) fatal("head.json is missing required " + key + " backbone hash guard for lane " + lane);
  std::string model = componentDigest(modelDir + "/MANIFEST.json", component, true);
  if (model.empty()) model = componentDigest(modelDir + "/receipt.json", component, false);
  if (model.empty()) {
    fatal("cannot resolve " + component + " blake3 in " + modelDir + "/MANIFEST.json or receipt.json");
  }
  if (model != *digest) {
    fatal("backbone blake3 mismatch for lane " + lane + ": head.json " + key + "=" + *digest + " != model " + model);
  }
  // The manifest is only text beside the file: the file itself must hash to it too.
  const std::string actual = laneFileDigest(modelDir + "/" + component);
  if (actual != model) {
    fatal("backbone blake3 mismatch for lane " + lane + ": " + modelDir + "/" + component + " hashes to " + actual +
          " != model " + model);
  }
  if (pack.taps != readerTaps) fatal("head pack taps differ from the reader taps this binary uses");
  if (pack.width != readerWidth) {
    fatal("head pack width " + std::to_string(pack.width) + " differs from the reader width " +
          std::to_string(readerWidth));
  }
  if (pack.hidden != readerHidden) {
    fatal("head pack hidden " + std::to_string(pack.hidden) + " differs from the reader hidden " +
          std::to_string(readerHidden));
  }
}

}  // namespace qx11::orn
