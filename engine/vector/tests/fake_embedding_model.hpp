// Test support for starting the fake embedding server the way the embedder finds a real
// one: a free loopback port, and a model generation that names the server as its binary.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brisel::vector::testing {

// A loopback port nothing listens on right now.
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes `models_dir` hold a current 128-dimension generation served by the fake server,
// and points KESTRUM_MODELS_DIR at it.
inline void install_fake_embedding_model(const std::filesystem::path& models_dir, int mrl_dimensions) {
  const auto gen = models_dir / "gen";
  std::filesystem::create_directories(gen);
  std::filesystem::copy_file(std::filesystem::path(VELINTO_BIN_DIR) / "fake-embedding-server", gen / "server");
  std::ofstream(gen / "weights") << "dim=128\n";
  std::ofstream(gen / "generation.json")
      << R"({"modelId":"fake","weightsPath":"weights","serverBinary":"server","spaceId":"fake-v1",)"
      << R"("nativeDimensions":128,"recommendedMrlDimensions":)" << mrl_dimensions
      << R"(,"defaultPort":)" << free_port() << "}";
  std::filesystem::create_directory_symlink(gen, models_dir / "kestrum-embed-current");
  ::setenv("KESTRUM_MODELS_DIR", models_dir.c_str(), 1);
}

}  // namespace brisel::vector::testing
