// fake-cloud: the loopback fake of the maker's cloud service as a program, for trying the
// app's account flows by hand (KESTRUM_CLOUD_ORIGIN=<origin> velinto). Every hand-off is
// approved at once; one organisation "demo" with a gateway is listed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "testing/fake-cloud/fake_cloud.hpp"

namespace {
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::puts(
          "Usage: fake-cloud\n\nA loopback fake of the maker's cloud service (sign-in hand-off, account,\n"
          "organisations and their gateways, checkout, sign-out). Prints one JSON line\n"
          "{\"ready\":true,\"origin\":...} and serves until SIGTERM or SIGINT.");
      return 0;
    }
    std::fprintf(stderr, "fake-cloud: unknown argument %s (try --help)\n", argv[i]);
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  velinto::testing::FakeCloud cloud;
  cloud.approveAll();
  cloud.setOrganizations({{.id = "demo", .name = "Demo", .slug = "demo", .apiKey = "demo-gateway-key",
                           .models = {"balanced", "fast", "deep"}}});
  std::printf("{\"ready\":true,\"origin\":\"%s\"}\n", cloud.origin().c_str());
  std::fflush(stdout);
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
