#include "model-server/engine/kernel_library.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace qx11 {
namespace {

// The kernels compiled into this binary, by the source file that would hold them.
const std::map<std::string, std::vector<std::string>>& registry() {
  static const std::map<std::string, std::vector<std::string>> r = {
      {"kernels/qx11_bf16_gemm.metal", {"qx11_bf16_gemm"}},
      {"kernels/qx11_blkq8_gemm.metal", {"qx11_blkq8_gemm"}},
      {"kernels/qx11_blkq4_gemm.metal", {"qx11_blkq4_gemm"}},
      {"kernels/qx11_gqa_attention.metal", {"qx11_gqa_decode", "qx11_gqa_combine"}},
      {"kernels/qx11_elementwise.metal",
       {"qx11_ew_residual_norm", "qx11_ew_rope_qkv", "qx11_ew_cast", "qx11_ew_swiglu", "qx11_ew_logits_argmax",
        "qx11_ew_argmax_final", "qx11_ew_logits"}},
      {"kernels/qx11_lora_fold.metal", {"qx11_ew_rope_qkv_lora", "qx11_ew_cast_lora", "qx11_ew_swiglu_lora"}},
      {"kernels/qx11_lora_layer.metal", {"qx11_lora_layer", "qx11_lora_layer_batch"}},
      {"kernels/qx_morvel_math.metal", {"mv16_tap"}},
      {"kernels/qx20_prefill_rows.metal",
       {"qx20_embed", "qx20_add_norm", "qx20_rope_write", "qx20_swiglu", "qx20_tap", "qx20_argmax", "qx20_argmax_final"}},
      {"kernels/qx20_prefill_mm.metal", {"qx20_mm_bf16", "qx20_mm_q8", "qx20_mm_q4"}},
      {"kernels/qx20_prefill_attention.metal", {"qx20_flash", "qx20_flash_combine"}},
  };
  return r;
}

template <typename T>
struct Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<const T> object;
  std::string error;
  void finish(std::shared_ptr<const T> o, std::string e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      object = std::move(o);
      error = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
  std::shared_ptr<const T> wait(std::string* err) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    if (!object && err) *err = error;
    return object;
  }
};

std::mutex gLock;
std::map<std::string, std::shared_ptr<Entry<Qx11KernelLibrary>>> gLibs;
std::map<std::string, std::shared_ptr<Entry<Qx11KernelPipeline>>> gPipes;
std::atomic<uint64_t> gCompiles{0};

template <typename T>
std::shared_ptr<Entry<T>> claim(std::map<std::string, std::shared_ptr<Entry<T>>>& map, const std::string& key, bool& fresh) {
  auto it = map.find(key);
  if (it != map.end()) {
    fresh = false;
    return it->second;
  }
  fresh = true;
  auto e = std::make_shared<Entry<T>>();
  map.emplace(key, e);
  return e;
}

std::string parentDir(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

}  // namespace

std::string qx11ResolveCliPath(const std::string& path, const std::string& base) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return p;
  const std::string joined = p[0] == '/' ? p : base + "/" + p;
  char buf[PATH_MAX];
  if (::realpath(joined.c_str(), buf)) return buf;
  return joined;
}

std::string qx11EnterKernelRoot(const std::string& /*modelDir*/) {
  char exe[1024];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "cannot resolve executable path";
  exe[n] = '\0';
  char real[PATH_MAX];
  if (!::realpath(exe, real)) return "cannot resolve executable path";
  (void)parentDir(real);
  return "";
}

std::string qx11OptionsKey(const Qx11KernelSource& s) {
  std::string k = std::string("fastMathOff=") + (s.fastMathOff ? "1" : "0") + " msl41=" + (s.msl41 ? "1" : "0") +
                  " safe=" + (s.safe ? "1" : "0") + " precise=" + (s.precise ? "1" : "0");
  for (const auto& [name, value] : s.macros) {
    k += " " + name;
    if (const auto* str = std::get_if<std::string>(&value)) k += "=s:" + *str;
    else k += "=n:" + std::to_string(std::get<int64_t>(value));
  }
  return k;
}

std::string qx11PipeKey(const std::string& libraryKey, const std::string& function,
                        const std::vector<Qx11Constant>& constants, const Qx11PipelineOptions& options) {
  std::string k = libraryKey + "\n#pipeline " + function;
  for (const auto& c : constants) {
    k += " c" + std::to_string(c.index) + (c.kind == 1 ? "b" : "u") + std::to_string(c.value);
  }
  if (options.maxTotalThreads) k += " max_threads=" + std::to_string(options.maxTotalThreads);
  if (options.threadgroupMultiple) k += " threadgroup_multiple";
  if (options.label) k += " label=" + *options.label;
  return k;
}

Qx11LibraryRef qx11Library(const Qx11KernelSource& source, std::string* error) {
  if (source.files.empty()) {
    if (error) *error = "kernel source without files";
    return nullptr;
  }
  // The "source text" of a compiled-in library is the list of its files.
  std::string text;
  for (size_t i = 0; i < source.files.size(); ++i) text += (i ? "\n" : "") + source.files[i];
  const std::string key = qx11OptionsKey(source) + "\n" + text;
  bool fresh = false;
  std::shared_ptr<Entry<Qx11KernelLibrary>> entry;
  {
    std::lock_guard<std::mutex> lock(gLock);
    entry = claim(gLibs, key, fresh);
  }
  if (!fresh) return entry->wait(error);
  ++gCompiles;
  auto lib = std::make_shared<Qx11KernelLibrary>();
  lib->key = key;
  std::string err;
  for (const auto& f : source.files) {
    auto it = registry().find(f);
    if (it == registry().end()) {
      err = "cannot read " + f + ": no such kernel source in the cpu backend";
      break;
    }
    lib->functions.insert(lib->functions.end(), it->second.begin(), it->second.end());
  }
  if (!err.empty()) lib.reset();
  entry->finish(lib, err);
  if (!lib && error) *error = err;
  return lib;
}

Qx11PipelineRef qx11Pipeline(const Qx11LibraryRef& library, const std::string& function,
                             const std::vector<Qx11Constant>& constants, std::string* error,
                             const Qx11PipelineOptions& options) {
  if (!library) {
    if (error) *error = "missing kernel function " + function;
    return nullptr;
  }
  const std::string key = qx11PipeKey(library->key, function, constants, options);
  bool fresh = false;
  std::shared_ptr<Entry<Qx11KernelPipeline>> entry;
  {
    std::lock_guard<std::mutex> lock(gLock);
    entry = claim(gPipes, key, fresh);
  }
  if (!fresh) return entry->wait(error);
  std::shared_ptr<Qx11KernelPipeline> pipe;
  std::string err;
  if (std::find(library->functions.begin(), library->functions.end(), function) == library->functions.end()) {
    err = "missing kernel function " + function;
  } else {
    pipe = std::make_shared<Qx11KernelPipeline>();
    pipe->key = key;
    pipe->function = function;
    pipe->constants = constants;
    pipe->options = options;
  }
  entry->finish(pipe, err);
  if (!pipe && error) *error = err;
  return pipe;
}

uint64_t qx11KernelCompileCount() { return gCompiles.load(); }

std::string qx11KernelsCacheBase() {
  std::fprintf(stderr, "qx11-kernels: cpu backend keeps its kernels in the executable; no kernel cache\n");
  return "";
}

void qx11KernelsPrefetch(const std::string& base) { (void)base; }
void qx11KernelsSave(const std::string& base) { (void)base; }

}  // namespace qx11
