// qx11-testgen: writes a tiny generated reader model and a head pack that fits it, so
// qx11-orn can be started without the production model:
//
//   qx11-testgen /tmp/orn            # /tmp/orn/model and /tmp/orn/heads
//   qx11-orn --geometry-profile tiny --model-dir /tmp/orn/model --head-dir /tmp/orn/heads
//       (add --ctx 1024 --block-rows 32)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "model-server/testing/head_pack_gen.hpp"
#include "model-server/testing/model_gen.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(
        "usage: qx11-testgen DIR\n"
        "Writes a seeded tiny reader model to DIR/model and a head pack for it to DIR/heads.\n",
        argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    const auto profile = qx11::GeometryProfile::tiny();
    const auto master = qx11::testgen::MasterModel::generate(profile, 7);
    qx11::testgen::writeModelDir(dir / "model", master);
    auto spec = qx11::testgen::headPackSpec(profile.serverTaps, profile.hidden, 11);
    spec.digests = qx11::testgen::manifestDigests(dir / "model");
    spec.bankRows = 10;
    qx11::testgen::writeHeadPack(dir / "heads", spec);
    std::printf("model %s\nheads %s\n", (dir / "model").c_str(), (dir / "heads").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx11-testgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
