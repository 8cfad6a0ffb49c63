// Kernel root, kernel library and pipeline cache of the CPU backend.
//
// The GPU engine compiles kernel sources at run time; the CPU backend has its kernels
// compiled into the binary. A "library" is a named set of registered C++ kernels for a
// source list with its macros and flags, a "pipeline" is one kernel function of it
// specialised by function constants. Both keep the keys, the compile-once-per-process
// rule (concurrent callers of one key wait for the first) and the use records, so
// callers written for run-time compilation work unchanged; "compiling" is a lookup.
// There are no kernel sources on disk, so entering the kernel root never needs them,
// and the on-disk kernel cache has nothing to store: it prints one "qx11-kernels:" line.
//
//   Qx11KernelSource src{{"kernels/qx20_prefill_rows.metal"}, {{"QX20_HEAD_DIM", 128}}};
//   std::string err;
//   auto lib = qx11Library(src, &err);
//   auto pipe = qx11Pipeline(lib, "qx20_embed", {}, &err, {});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qx11 {

struct Qx11KernelSource {
  std::vector<std::string> files;
  std::map<std::string, std::variant<std::string, int64_t>> macros;  // sorted by name
  bool fastMathOff = false, msl41 = false, safe = false, precise = false;
};

struct Qx11Constant {
  uint32_t index = 0, kind = 0, value = 0;  // kind 1: boolean
};

struct Qx11PipelineOptions {
  std::optional<std::string> label;
  uint32_t maxTotalThreads = 0;
  bool threadgroupMultiple = false;
};

struct Qx11KernelLibrary {
  std::string key;
  std::vector<std::string> functions;  // kernel names the sources provide
};

struct Qx11KernelPipeline {
  std::string key;
  std::string function;
  std::vector<Qx11Constant> constants;
  Qx11PipelineOptions options;
  uint32_t threadExecutionWidth = 32;  // the contract callers check; the CPU meets it
};

using Qx11LibraryRef = std::shared_ptr<const Qx11KernelLibrary>;
using Qx11PipelineRef = std::shared_ptr<const Qx11KernelPipeline>;

std::string qx11ResolveCliPath(const std::string& path, const std::string& base);
// Resolves the executable; on the CPU no kernel sources are needed, so the working
// directory is left as it is. Returns "" or the failure message.
std::string qx11EnterKernelRoot(const std::string& modelDir);

std::string qx11OptionsKey(const Qx11KernelSource& source);
std::string qx11PipeKey(const std::string& libraryKey, const std::string& function,
                        const std::vector<Qx11Constant>& constants, const Qx11PipelineOptions& options);

// Null with *error set when a source file is unknown (no kernels registered for it).
Qx11LibraryRef qx11Library(const Qx11KernelSource& source, std::string* error);
// Null with *error "missing kernel function <name>" when the library lacks it.
Qx11PipelineRef qx11Pipeline(const Qx11LibraryRef& library, const std::string& function,
                             const std::vector<Qx11Constant>& constants, std::string* error,
                             const Qx11PipelineOptions& options);

// How many libraries were really "compiled" (looked up) so far, for tests.
uint64_t qx11KernelCompileCount();

// The on-disk kernel cache: nothing to cache on the CPU. CacheBase prints
// "qx11-kernels: cpu backend keeps its kernels in the executable; no kernel cache" and
// returns ""; Prefetch and Save do nothing for an empty base.
std::string qx11KernelsCacheBase();
void qx11KernelsPrefetch(const std::string& base);
void qx11KernelsSave(const std::string& base);

}  // namespace qx11
