#include "base/digest.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace base::digest {

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

// Fetching the algorithm once saves OpenSSL 3 a provider lookup on every hasher.
const EVP_MD* sha256_md() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }
void Sha256::update(std::span<const uint8_t> data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Bytes32 Sha256::finish() {
  Bytes32 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

Bytes32 sha256_bytes(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

Bytes32 blake3_bytes(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finish();
}

std::string sha256(std::string_view data) { return "sha256:" + to_hex(sha256_bytes(data)); }
std::string blake3(std::string_view data) { return "blake3:" + to_hex(blake3_bytes(data)); }

namespace {

template <typename Hasher>
Result<Bytes32> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error{"not_found", path.string() + " does not exist."};
    return Error{"io_error", "Could not open " + path.string() + ": " + std::strerror(errno) + "."};
  }
  Hasher h;
  std::vector<uint8_t> buffer(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error{"io_error", "Could not read " + path.string() + ": " + std::strerror(err) + "."};
    }
    if (n == 0) break;
    h.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.finish();
}

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto r = hash_file<Sha256>(path);
  if (!r) return r.error();
  return "sha256:" + to_hex(*r);
}

Result<std::string> blake3_file(const std::filesystem::path& path) {
  auto r = hash_file<Blake3>(path);
  if (!r) return r.error();
  return "blake3:" + to_hex(*r);
}

Result<Digest> parse(std::string_view text) {
  auto bad = [&] {
    return Error{"invalid_digest", "\"" + std::string(text.substr(0, 80)) +
                                       "\" is not a digest of the form sha256:<64 hex> or blake3:<64 hex>."};
  };
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view algorithm = text.substr(0, colon), hex = text.substr(colon + 1);
  if ((algorithm != "sha256" && algorithm != "blake3") || hex.size() != 64) return bad();
  Digest d{std::string(algorithm), {}};
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (char c : hex.substr(2 * i, 2)) {
      int nibble = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (nibble < 0) return bad();
      v = v * 16 + nibble;
    }
    d.bytes[i] = static_cast<uint8_t>(v);
  }
  return d;
}

}  // namespace base::digest
