#include "engine/board/board_credentials.hpp"

#include "engine/board/owner_record.hpp"
#include "engine/board/private_files.hpp"
#include "engine/board/protocol.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/store/store.hpp"

#include <boost/url/parse.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <memory>

namespace brisel::board {

namespace {

using records::Value;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

bool is_p256_jwk(const Value& jwk) {
  return jwk.is_object() && jwk["kty"] == Value("EC") && jwk["crv"] == Value("P-256");
}

std::string uuid_problem(std::string_view text) {
  auto parsed = records::parse_uuid(text);
  if (auto* message = std::get_if<std::string>(&parsed)) return *message;
  return {};
}

// An origin written exactly as its serialisation: https, lower-case host, a port only
// when it is not 443, and nothing after it.
base::Result<void> check_https_origin(const std::string& text) {
  auto parsed = records::parse_url(text);
  if (auto* message = std::get_if<std::string>(&parsed)) return board_failure(*message);
  const std::string& href = std::get<records::Url>(parsed).href;
  auto url = boost::urls::parse_uri(href);
  if (!url) return board_failure(url.error().message());
  std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  const bool ok = url->scheme() == "https" && !url->has_userinfo() && url->encoded_path() == "/" &&
                  !url->has_query() && !url->has_fragment() && text == origin;
  if (!ok) return board_failure("Board credentials HTTPS origin invalid");
  return {};
}

std::string b64url(const std::vector<std::uint8_t>& bytes) {
  return records::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

struct BoardSigningKey::Impl {
  PkeyPtr key;
};

BoardSigningKey::BoardSigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BoardSigningKey::~BoardSigningKey() = default;
BoardSigningKey::BoardSigningKey(BoardSigningKey&&) noexcept = default;
BoardSigningKey& BoardSigningKey::operator=(BoardSigningKey&&) noexcept = default;

base::Result<std::vector<std::uint8_t>> BoardSigningKey::sign(std::span<const std::uint8_t> message) const {
  MdCtxPtr md(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len, message.data(), message.size()) != 1)
    return board_failure("Board device signature failed");
  std::vector<std::uint8_t> der(der_len);
  if (EVP_DigestSign(md.get(), der.data(), &der_len, message.data(), message.size()) != 1)
    return board_failure("Board device signature failed");
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return board_failure("Board device signature failed");
  std::vector<std::uint8_t> raw(64);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
    return board_failure("Board device signature failed");
  return raw;
}

base::Result<BoardSigningKey> board_signing_key(const records::board::Config& config) {
  const Value& d = config.privateJwk["d"];
  if (!d.is_string()) return board_failure("Board private JWK scalar absent");
  auto scalar = records::base64url_decode(d.as_string());
  if (!scalar) return board_failure("Invalid base64url private scalar");
  if (scalar->size() > 32 || scalar->size() < 24) return board_failure("Invalid P-256 private scalar length");
  std::string padded = std::string(32 - scalar->size(), '\0') + *scalar;
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnPtr priv(BN_bin2bn(reinterpret_cast<const unsigned char*>(padded.data()), 32, nullptr));
  if (!group || !priv) return board_failure("P-256 key unavailable");
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return board_failure("Invalid P-256 private scalar");
  PointPtr pub(EC_POINT_new(group.get()));
  if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1)
    return board_failure("P-256 public point unavailable");
  std::vector<std::uint8_t> octets(65);
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, octets.data(), octets.size(),
                         nullptr) != 65)
    return board_failure("Missing key X");
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()) != 1)
    return board_failure("P-256 key unavailable");
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return board_failure("P-256 key unavailable");
  auto impl = std::make_unique<BoardSigningKey::Impl>();
  impl->key.reset(raw);
  BoardSigningKey key(std::move(impl));
  key.x_.assign(octets.begin() + 1, octets.begin() + 33);
  key.y_.assign(octets.begin() + 33, octets.end());
  return key;
}

std::filesystem::path board_credentials_directory() {
  if (const char* dir = std::getenv("KESTRUM_BOARD_DIR")) return dir;
  return store::BriselStore::resolve_agent_dir() / "board";
}

base::Result<void> validate_board_credentials(const records::board::Config& c) {
  if (c.schemaVersion != 1) return board_failure("Board credentials schema mismatch");
  if (auto problem = uuid_problem(c.deviceId); !problem.empty()) return board_failure(problem);
  if (auto r = check_https_origin(c.serviceOrigin); !r) return r;
  if (!is_p256_jwk(c.publicJwk) || !is_p256_jwk(c.privateJwk)) return board_failure("Board requires existing P256 JWK");
  if (c.publicJwk.find("d")) return board_failure("Public board key contains secret scalar");
  auto key = board_signing_key(c);
  if (!key) return key.error();
  if (key->x().size() != 32) return board_failure("Missing key X");
  if (key->y().size() != 32) return board_failure("Missing key Y");
  if (c.publicJwk["x"] != Value(b64url(key->x())) || c.publicJwk["y"] != Value(b64url(key->y())))
    return board_failure("Board private/public key mismatch");
  if (c.publicJwk["x"] != c.privateJwk["x"] || c.publicJwk["y"] != c.privateJwk["y"])
    return board_failure("Board private/public key mismatch");
  auto enrollment = require_board_enrollment(c);
  if (!enrollment) return enrollment.error();
  if (auto problem = uuid_problem(enrollment->boardId); !problem.empty()) return board_failure(problem);
  if (enrollment->ownerId.empty()) return board_failure("Board enrollment identity invalid");
  auto version = parse_canonical_u64(enrollment->keyVersion);
  if (!version) return version.error();
  if (*version == 0) return board_failure("Board enrollment identity invalid");
  return {};
}

base::Result<Enrollment> require_board_enrollment(const records::board::Config& config) {
  if (!config.enrollment) return board_failure("Board enrollment absent; no replacement identity permitted");
  return *config.enrollment;
}

base::Result<BoardCredentials> load_board_credentials(const std::filesystem::path& directory) {
  if (auto r = check_private_path(directory, true); !r) return r.error();
  const auto path = directory / "config.json";
  if (auto r = check_private_path(path, false); !r) return r.error();
  auto fd = open_private_file(path);
  if (!fd) return fd.error();
  auto text = read_whole_file(fd->get(), path);
  if (!text) return text.error();
  auto config = records::decode_text<records::board::Config>(*text);
  if (!config) return board_failure(config.error().message);
  if (auto r = validate_board_credentials(*config); !r) return r.error();
  return BoardCredentials{std::move(*config), std::nullopt, {}};
}

base::Result<BoardCredentials> load_board_credentials() {
  return load_board_credentials(board_credentials_directory());
}

}  // namespace brisel::board
