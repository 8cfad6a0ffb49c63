#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "model-server/engine/bf16.hpp"
#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

using testgen::Lane;

GeometryProfile kernelProfile() {
  GeometryProfile p = GeometryProfile::tiny();
  p.layers = 1;
  p.vocab = 200;  // not a multiple of the 16-row tile
  return p;
}

struct LanePacks {
  testing_support::TempDir dir;
  testgen::MasterModel master = testgen::MasterModel::generate(kernelProfile(), 5);
  Qx11Pack packs[3];
  LanePacks() {
    int i = 0;
    for (Lane lane : {Lane::bf16, Lane::q8, Lane::q4}) {
      testgen::PackOptions opt;
      if (lane == Lane::q4) opt.scaleDtype = kScaleF32;  // exercise both scale types
      const auto path = dir / testgen::laneFile(lane);
      testgen::writeFile(path, testgen::serializePack(testgen::packSpec(master, lane, opt)));
      packs[i++] = qx11LoadPack(path.string(), nullptr, false);
    }
  }
};

LanePacks& lanes() {
  // Built once per test process and removed with its folder at exit.
  static LanePacks shared;
  return shared;
}

TEST(Qx11Kernels, DequantisedRowsMatchTheWriter) {
  const std::string name = "model.layers.0.mlp.down_proj.weight";
  const Lane kLanes[] = {Lane::bf16, Lane::q8, Lane::q4};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testgen::laneFile(kLanes[i]));
    testgen::PackOptions opt;
    if (kLanes[i] == Lane::q4) opt.scaleDtype = kScaleF32;
    const auto want = testgen::laneWeights(lanes().master, name, kLanes[i], opt);
    const Qx11Pack& pack = lanes().packs[i];
    const Qx11Tensor& t = *pack.layers[0].down;
    std::vector<float> row(t.shape[1]);
    for (bool portable : {false, true}) {
      qx11KernelsForcePortable(portable);
      for (uint64_t r : {uint64_t{0}, uint64_t{7}, t.shape[0] - 1}) {
        dequantRow(pack.addr, t, r, row.data());
        for (uint64_t c = 0; c < t.shape[1]; ++c) ASSERT_EQ(row[c], want[r * t.shape[1] + c]) << r << "," << c;
      }
    }
    qx11KernelsForcePortable(false);
  }
}

TEST(Qx11Kernels, GemmMatchesDoubleReferenceAndIsPathAndThreadInvariant) {
  testgen::Prng rng(3);
  const Lane kLanes[] = {Lane::bf16, Lane::q8, Lane::q4};
  for (int li = 0; li < 3; ++li) {
    const Qx11Pack& pack = lanes().packs[li];
    for (const Qx11Tensor* t : {pack.layers[0].gate, pack.layers[0].down, pack.lmHead}) {
      const uint32_t n = static_cast<uint32_t>(t->shape[0]), k = static_cast<uint32_t>(t->shape[1]);
      testgen::PackOptions opt;
      if (kLanes[li] == Lane::q4) opt.scaleDtype = kScaleF32;
      const auto w = testgen::laneWeights(lanes().master, t->name, kLanes[li], opt);
      for (uint32_t rows : {1u, 7u, 13u}) {
        SCOPED_TRACE(t->name + " rows " + std::to_string(rows));
        std::vector<float> x(size_t{rows} * k);
        for (auto& v : x) v = roundBf16(rng.normalish());
        std::vector<float> outs[3];
        const struct {
          unsigned threads;
          bool portable;
        } kRuns[] = {{1, false}, {3, false}, {2, true}};
        for (int run = 0; run < 3; ++run) {
          CpuDevice device(kRuns[run].threads);
          qx11KernelsForcePortable(kRuns[run].portable);
          outs[run].assign(size_t{rows} * n, 0);
          gemmRows(device, pack.addr, *t, x.data(), rows, outs[run].data(), n);
        }
        qx11KernelsForcePortable(false);
        EXPECT_EQ(outs[0], outs[1]) << "thread count changed the result";
        EXPECT_EQ(outs[0], outs[2]) << "portable and AVX2 paths differ";
        for (uint32_t r = 0; r < rows; ++r) {
          for (uint32_t j = 0; j < n; ++j) {
            double ref = 0, mag = 0;
            for (uint32_t c = 0; c < k; ++c) {
              ref += double(x[size_t{r} * k + c]) * w[size_t{j} * k + c];
              mag += std::fabs(double(x[size_t{r} * k + c]) * w[size_t{j} * k + c]);
            }
            // f32 accumulation of k terms: error bounded by k * eps * sum |terms|.
            ASSERT_NEAR(outs[0][size_t{r} * n + j], ref, 1e-6 * k * mag + 1e-30) << r << "," << j;
          }
        }
      }
    }
  }
}

// The widest SIMD GEMV, the AVX2 one and the portable dequantise-then-dot path must
// agree bit for bit on random weights, scales and inputs, for every storage encoding,
// both scale types, one and two input rows, and row counts that leave odd tails.
TEST(Qx11Kernels, GemvPathsAgreeBitForBit) {
  testgen::Prng rng(11);
  struct Case {
    uint16_t encoding;
    uint16_t scaleDtype;
    int zeroPoint;
  };
  const Case kCases[] = {{kEncRaw, 0, 0},           {kEncBlkq8, kScaleF16, 127}, {kEncBlkq8, kScaleF32, 3},
                         {kEncBlkq4, kScaleF16, 8}, {kEncBlkq4, kScaleF32, 7}};
  const struct {
    uint64_t rows, cols;
  } kShapes[] = {{1, 32}, {3, 96}, {17, 160}, {255, 2048}, {513, 256}};
  CpuDevice device(3);
  for (const Case& c : kCases) {
    for (const auto& shape : kShapes) {
      SCOPED_TRACE("encoding " + std::to_string(c.encoding) + " scale " + std::to_string(c.scaleDtype) + " shape " +
                   std::to_string(shape.rows) + "x" + std::to_string(shape.cols));
      Qx11Tensor t;
      t.rank = 2;
      t.shape = {shape.rows, shape.cols};
      t.encoding = c.encoding;
      std::vector<uint8_t> storage(64);
      auto append = [&](const void* p, size_t bytes) {
        const size_t at = storage.size();
        storage.resize(at + bytes);
        std::memcpy(storage.data() + at, p, bytes);
        return at;
      };
      const uint64_t values = shape.rows * shape.cols;
      if (c.encoding == kEncRaw) {
        t.dtype = kDtypeBf16;
        std::vector<uint16_t> w(values);
        for (auto& v : w) v = f32ToBf16(rng.normalish());
        t.offset = append(w.data(), w.size() * 2);
      } else {
        t.dtype = kDtypeU8;
        t.scaleDtype = c.scaleDtype;
        t.zeroPoint = static_cast<uint16_t>(c.zeroPoint);
        const bool q4 = c.encoding == kEncBlkq4;
        std::vector<uint8_t> codes(q4 ? values / 2 : values);
        for (auto& b : codes) b = static_cast<uint8_t>(rng.next());
        t.codesOffset = append(codes.data(), codes.size());
        const uint64_t blocks = values / 32;
        if (c.scaleDtype == kScaleF16) {
          std::vector<uint16_t> sc(blocks);
          for (auto& v : sc) v = f32ToF16(rng.uniform(-0.1f, 0.1f));
          t.scalesOffset = append(sc.data(), sc.size() * 2);
        } else {
          std::vector<float> sc(blocks);
          for (auto& v : sc) v = rng.uniform(-0.1f, 0.1f);
          t.scalesOffset = append(sc.data(), sc.size() * 4);
        }
      }
      for (uint32_t rows : {1u, 2u}) {
        std::vector<float> x(rows * shape.cols);
        for (auto& v : x) v = rng.normalish();
        std::vector<float> outs[3];
        for (int path = 0; path < 3; ++path) {
          qx11KernelsForceAvx2(path == 1);
          if (path == 2) qx11KernelsForcePortable(true);
          outs[path].assign(rows * shape.rows, -1.0f);
          gemmRows(device, storage.data(), t, x.data(), rows, outs[path].data(), shape.rows);
        }
        qx11KernelsForcePortable(false);
        for (int path = 1; path < 3; ++path) {
          ASSERT_EQ(0, std::memcmp(outs[0].data(), outs[path].data(), outs[0].size() * sizeof(float)))
              << "rows " << rows << ": path " << path << " differs from the widest";
        }
      }
    }
  }
}

TEST(Qx11Kernels, AttentionMatchesDoubleReference) {
  testgen::Prng rng(4);
  const uint32_t qHeads = 4, kvHeads = 2, D = 64, first = 5, rows = 3, maxPos = first + rows;
  std::vector<uint16_t> q(rows * qHeads * D), k(maxPos * kvHeads * D), v(maxPos * kvHeads * D);
  for (auto& x : q) x = f32ToBf16(rng.normalish());
  for (auto& x : k) x = f32ToBf16(rng.normalish());
  for (auto& x : v) x = f32ToBf16(rng.normalish());
  for (bool causal : {true, false}) {
    SCOPED_TRACE(causal ? "causal" : "full");
    std::vector<float> out(rows * qHeads * D);
    CpuDevice device(2);
    attentionRows(device, q.data(), k.data(), v.data(), qHeads, kvHeads, D, first, rows, causal, out.data());
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t h = 0; h < qHeads; ++h) {
        const uint32_t kvh = h / (qHeads / kvHeads);
        const uint32_t len = causal ? first + r + 1 : maxPos;
        std::vector<double> s(len);
        double best = -1e300, sum = 0;
        for (uint32_t j = 0; j < len; ++j) {
          double dot = 0;
          for (uint32_t d = 0; d < D; ++d) dot += double(bf16ToF32(q[(r * qHeads + h) * D + d])) * bf16ToF32(k[(j * kvHeads + kvh) * D + d]);
          s[j] = dot / std::sqrt(double(D));
          best = std::max(best, s[j]);
        }
        for (auto& x : s) sum += (x = std::exp(x - best));
        for (uint32_t d = 0; d < D; ++d) {
          double o = 0;
          for (uint32_t j = 0; j < len; ++j) o += s[j] * bf16ToF32(v[(j * kvHeads + kvh) * D + d]);
          ASSERT_NEAR(out[(r * qHeads + h) * D + d], o / sum, 1e-4) << r << "," << h << "," << d;
        }
      }
    }
  }
}

TEST(Qx11Kernels, ArgmaxFlagsNonFinite) {
  const float ok[] = {1, 3, 3, -2};
  bool bad = true;
  EXPECT_EQ(argmaxChecked(ok, 4, &bad), 1u);
  EXPECT_FALSE(bad);
  const float inf[] = {1, INFINITY, 2};
  EXPECT_EQ(argmaxChecked(inf, 3, &bad), 1u);
  EXPECT_TRUE(bad);
}

}  // namespace
}  // namespace qx11
