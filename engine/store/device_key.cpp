#include "engine/store/device_key.hpp"

#include "base/digest.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace brisel::store {

using base::Error;
using base::Result;

namespace {
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::span<const uint8_t> bytes, std::string_view alphabet) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text, std::string_view alphabet, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return Error{"BASE64", "Invalid padding"};
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return Error{"BASE64", "Invalid input length"};
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t v = alphabet.find(text[i]);
    if (v == std::string_view::npos)
      return Error{"BASE64", "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                                 std::to_string(i) + "."};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

size_t coord_len(std::string_view crv) { return crv == "P-384" ? 48 : 32; }
const char* group_name(std::string_view crv) { return crv == "P-384" ? "secp384r1" : "prime256v1"; }
const EVP_MD* digest_of(std::string_view crv) { return crv == "P-384" ? EVP_sha384() : EVP_sha256(); }

Result<DeviceJwk> public_jwk(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len))
    return Error{"KEY", "only EC P-256 and P-384 keys are supported"};
  DeviceJwk jwk;
  std::string g = group;
  if (g == "prime256v1" || g == "P-256") jwk.crv = "P-256";
  else if (g == "secp384r1" || g == "P-384") jwk.crv = "P-384";
  else return Error{"KEY", "only EC P-256 and P-384 keys are supported"};
  BIGNUM *x = nullptr, *y = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y)) {
    BN_free(x);
    BN_free(y);
    return Error{"KEY", "cannot read the public key"};
  }
  const size_t n = coord_len(jwk.crv);
  std::vector<uint8_t> bx(n), by(n);
  BN_bn2binpad(x, bx.data(), static_cast<int>(n));
  BN_bn2binpad(y, by.data(), static_cast<int>(n));
  BN_free(x);
  BN_free(y);
  jwk.x = base64url_encode(bx);
  jwk.y = base64url_encode(by);
  return jwk;
}

// A public key from its JWK coordinates.
Result<Pkey> key_from_jwk(const DeviceJwk& jwk) {
  if (jwk.kty != "EC" || (jwk.crv != "P-256" && jwk.crv != "P-384"))
    return Error{"KEY", "only EC P-256 and P-384 keys are supported"};
  auto x = base64url_decode(jwk.x);
  auto y = base64url_decode(jwk.y);
  if (!x || !y) return Error{"KEY", jwk.crv + " coordinates are not base64url"};
  const size_t n = coord_len(jwk.crv);
  if (x->size() != n || y->size() != n) return Error{"KEY", jwk.crv + " coordinates must be " + std::to_string(n) + " bytes"};
  std::vector<uint8_t> point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group_name(jwk.crv), 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return Error{"KEY", "verification failed"};
  return Pkey(key);
}
}  // namespace

std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrlAlphabet); }
Result<std::vector<uint8_t>> base64url_decode(std::string_view text) { return decode(text, kUrlAlphabet, false); }
Result<std::vector<uint8_t>> base64_standard_decode(std::string_view text) { return decode(text, kStdAlphabet, true); }

std::string jwk_thumbprint(const DeviceJwk& jwk) {
  const std::string canonical =
      R"({"crv":")" + jwk.crv + R"(","kty":")" + jwk.kty + R"(","x":")" + jwk.x + R"(","y":")" + jwk.y + R"("})";
  const auto d = base::digest::sha256_bytes(canonical);
  return base64url_encode(std::span<const uint8_t>(d.data(), d.size()));
}

Result<void> verify_jwk_signature(const DeviceJwk& jwk, std::span<const uint8_t> message,
                                  std::span<const uint8_t> signature) {
  auto key = key_from_jwk(jwk);
  if (!key) return key.error();
  const size_t n = coord_len(jwk.crv);
  // Both curves carry raw r||s signatures; a DER form is accepted for P-384.
  std::vector<uint8_t> der;
  if (signature.size() == 2 * n) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(n), nullptr),
                   BN_bin2bn(signature.data() + n, static_cast<int>(n), nullptr));
    unsigned char* out = nullptr;
    int len = i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    if (len <= 0) return Error{"KEY", "signature encoding"};
    der.assign(out, out + len);
    OPENSSL_free(out);
  } else if (jwk.crv == "P-384") {
    der.assign(signature.begin(), signature.end());
  } else {
    return Error{"KEY", "signature encoding"};
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, digest_of(jwk.crv), nullptr, key->get()) > 0 &&
            EVP_DigestVerify(ctx, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error{"KEY", "verification failed"};
  return {};
}

// Signing goes through GnuTLS's reproducible ECDSA (RFC 6979: the nonce is derived from
// the key and the message), which OpenSSL 3.0 lacks; verification stays with OpenSSL.
struct DeviceSigningKey::Impl {
  Pkey key;
  gnutls_privkey_t signer = nullptr;
  ~Impl() {
    if (signer != nullptr) gnutls_privkey_deinit(signer);
  }
};

namespace {

// The key in PKCS#8 PEM (public point included), read into GnuTLS.
gnutls_privkey_t gnutls_signer_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return nullptr;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(data), static_cast<unsigned>(n)};
  gnutls_privkey_t out = nullptr;
  if (gnutls_privkey_init(&out) != 0 ||
      gnutls_privkey_import_x509_raw(out, &pem, GNUTLS_X509_FMT_PEM, nullptr, 0) != 0) {
    if (out != nullptr) gnutls_privkey_deinit(out);
    out = nullptr;
  }
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

DeviceSigningKey::DeviceSigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceSigningKey::~DeviceSigningKey() = default;
DeviceSigningKey::DeviceSigningKey(DeviceSigningKey&&) noexcept = default;
DeviceSigningKey& DeviceSigningKey::operator=(DeviceSigningKey&&) noexcept = default;

Result<DeviceSigningKey> DeviceSigningKey::generate(std::string_view curve) {
  if (curve != "P-256" && curve != "P-384") return Error{"KEY", "only EC P-256 and P-384 keys are supported"};
  EVP_PKEY* raw = EVP_EC_gen(group_name(curve));
  if (!raw) return Error{"KEY", "key generation failed"};
  auto impl = std::make_unique<Impl>();
  impl->key = Pkey(raw);
  impl->signer = gnutls_signer_of(raw);
  if (impl->signer == nullptr) return Error{"KEY", "invalid device key"};
  DeviceSigningKey key(std::move(impl));
  auto jwk = public_jwk(raw);
  if (!jwk) return jwk.error();
  key.jwk_ = std::move(*jwk);
  return key;
}

Result<DeviceSigningKey> DeviceSigningKey::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!raw) return Error{"KEY", "invalid device key"};
  auto impl = std::make_unique<Impl>();
  impl->key = Pkey(raw);
  impl->signer = gnutls_signer_of(raw);
  if (impl->signer == nullptr) return Error{"KEY", "invalid device key"};
  DeviceSigningKey key(std::move(impl));
  auto jwk = public_jwk(raw);
  if (!jwk) return jwk.error();
  key.jwk_ = std::move(*jwk);
  return key;
}

Result<std::vector<uint8_t>> DeviceSigningKey::sign(std::span<const uint8_t> message) const {
  const bool p384 = jwk_.crv == "P-384";
  gnutls_datum_t data{const_cast<unsigned char*>(message.data()), static_cast<unsigned>(message.size())};
  gnutls_datum_t der{};
  if (gnutls_privkey_sign_data2(impl_->signer, p384 ? GNUTLS_SIGN_ECDSA_SHA384 : GNUTLS_SIGN_ECDSA_SHA256,
                                GNUTLS_PRIVKEY_FLAG_REPRODUCIBLE, &data, &der) != 0)
    return Error{"KEY", jwk_.crv + " signing"};
  gnutls_datum_t r{}, sv{};
  const int decoded = gnutls_decode_rs_value(&der, &r, &sv);
  gnutls_free(der.data);
  if (decoded != 0) return Error{"KEY", "signature encoding"};
  const size_t n = coord_len(jwk_.crv);
  std::vector<uint8_t> raw(2 * n, 0);
  // r and s come as unsigned big-endian integers, possibly with a leading zero byte.
  auto place = [&](const gnutls_datum_t& v, size_t at) {
    size_t len = v.size, skip = 0;
    while (len > n && v.data[skip] == 0) {
      ++skip;
      --len;
    }
    if (len <= n) std::copy(v.data + skip, v.data + skip + len, raw.begin() + static_cast<long>(at + n - len));
  };
  place(r, 0);
  place(sv, n);
  gnutls_free(r.data);
  gnutls_free(sv.data);
  return raw;
}

Result<std::string> DeviceSigningKey::sign_b64(std::span<const uint8_t> message) const {
  auto sig = sign(message);
  if (!sig) return sig.error();
  return base64url_encode(*sig);
}

std::string DeviceAssertion::signing_payload(std::string_view surface, std::string_view thumbprint, uint64_t timestamp,
                                             std::string_view nonce, const std::vector<std::string>& capabilities) {
  std::string caps;
  for (size_t i = 0; i < capabilities.size(); ++i) caps += (i ? "," : "") + capabilities[i];
  return std::string(surface) + ":" + std::string(thumbprint) + ":" + std::to_string(timestamp) + ":" +
         std::string(nonce) + ":" + caps;
}

Result<DeviceAssertion> DeviceAssertion::create_signed_with(std::string_view surface, const DeviceSigningKey& key,
                                                            uint64_t timestamp, std::string_view nonce,
                                                            std::vector<std::string> capabilities) {
  const std::string input = signing_payload(surface, key.thumbprint(), timestamp, nonce, capabilities);
  auto sig = key.sign_b64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  if (!sig) return sig.error();
  return DeviceAssertion{std::string(surface), key.jwk(), timestamp, std::string(nonce), std::move(capabilities), *sig};
}

Result<void> DeviceAssertion::verify(const DeviceAssertion& a, uint64_t now, uint64_t max_skew) {
  const uint64_t skew = a.timestamp > now ? a.timestamp - now : now - a.timestamp;
  if (skew > max_skew)
    return Error{"CLOCK_SKEW", "clock skew of " + std::to_string(skew) + "s exceeds " + std::to_string(max_skew) + "s"};
  const std::string input = signing_payload(a.surface, jwk_thumbprint(a.jwk), a.timestamp, a.nonce, a.capabilities);
  auto sig = base64url_decode(a.signature);
  if (!sig) {
    sig = base64_standard_decode(a.signature);
    if (!sig) return Error{"BASE64", "Base64 decode failed: " + sig.error().message};
  }
  return verify_jwk_signature(a.jwk, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
                              *sig);
}

}  // namespace brisel::store
