#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model-server/engine/kernel_library.hpp"

namespace qx11 {
namespace {

TEST(Qx11KernelLibrary, KeysFollowTheSourceMacrosAndFlags) {
  Qx11KernelSource s;
  s.files = {"kernels/qx20_prefill_attention.metal"};
  s.msl41 = s.safe = s.precise = true;
  s.macros["QX20_HEAD_DIM"] = int64_t{128};
  EXPECT_EQ(qx11OptionsKey(s), "fastMathOff=0 msl41=1 safe=1 precise=1 QX20_HEAD_DIM=n:128");
  Qx11KernelSource str = s;
  str.macros["QX20_HEAD_DIM"] = std::string("128");
  EXPECT_NE(qx11OptionsKey(s), qx11OptionsKey(str));
  Qx11KernelSource two;
  two.macros["B"] = int64_t{1};
  two.macros["A"] = int64_t{2};
  EXPECT_EQ(qx11OptionsKey(two), "fastMathOff=0 msl41=0 safe=0 precise=0 A=n:2 B=n:1");
  EXPECT_EQ(qx11PipeKey("LIB", "f", {{0, 1, 1}, {1, 0, 7}}, {}), "LIB\n#pipeline f c0b1 c1u7");
  Qx11PipelineOptions opt;
  opt.maxTotalThreads = 256;
  opt.threadgroupMultiple = true;
  opt.label = "target.x";
  EXPECT_EQ(qx11PipeKey("LIB", "f", {}, opt), "LIB\n#pipeline f max_threads=256 threadgroup_multiple label=target.x");
}

TEST(Qx11KernelLibrary, OneCompilePerKeyAcrossThreads) {
  Qx11KernelSource s;
  s.files = {"kernels/qx20_prefill_rows.metal"};
  s.macros["QX_TEST_UNIQUE"] = int64_t{42};
  const uint64_t before = qx11KernelCompileCount();
  std::vector<Qx11LibraryRef> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string err;
      got[i] = qx11Library(s, &err);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(qx11KernelCompileCount() - before, 1u);
  for (const auto& l : got) EXPECT_EQ(l, got[0]);
  std::string err;
  auto pipe = qx11Pipeline(got[0], "qx20_embed", {}, &err, {});
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe, qx11Pipeline(got[0], "qx20_embed", {}, &err, {}));
  EXPECT_FALSE(qx11Pipeline(got[0], "qx20_nothing", {}, &err, {}));
  EXPECT_EQ(err, "missing kernel function qx20_nothing");
}

TEST(Qx11KernelLibrary, UnknownSourcesFailOnceAndStayFailed) {
  Qx11KernelSource s;
  s.files = {"kernels/does_not_exist.metal"};
  std::string e1, e2;
  EXPECT_FALSE(qx11Library(s, &e1));
  const uint64_t count = qx11KernelCompileCount();
  EXPECT_FALSE(qx11Library(s, &e2));
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(qx11KernelCompileCount(), count);
  Qx11KernelSource none;
  EXPECT_FALSE(qx11Library(none, &e1));
  EXPECT_EQ(e1, "kernel source without files");
}

TEST(Qx11KernelRoot, PathsAndRoot) {
  EXPECT_EQ(qx11ResolveCliPath("/", "/srv"), "/");
  EXPECT_EQ(qx11ResolveCliPath("", "/srv"), "");
  EXPECT_EQ(qx11ResolveCliPath("models/", "/no-such-dir-qx11"), "/no-such-dir-qx11/models");
  EXPECT_EQ(qx11ResolveCliPath("tmp/", "/"), "/tmp");
  EXPECT_EQ(qx11EnterKernelRoot("/nowhere"), "");
  EXPECT_EQ(qx11KernelsCacheBase(), "");
}

}  // namespace
}  // namespace qx11
