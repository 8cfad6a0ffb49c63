// The Secret Service backend of the Keychain layer (libsecret). GLib stays in this file.
#include <libsecret/secret.h>

#include <cstdlib>

#include "app/settings/keychain.hpp"

namespace velinto::settings {

namespace {

// Items carry the attributes "service" and "account", so `secret-tool lookup service
// app.kestrum.velinto.keys account v2:...` finds the same item.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "app.kestrum.velinto.keys",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}
  const char* kind() const override { return "secret-service"; }

  std::pair<std::int32_t, std::optional<std::string>> copy(const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return {kKeychainNotAvailable, std::nullopt};
    }
    if (!value) return {kKeychainItemNotFound, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string data(bytes, length);
    secret_value_unref(value);
    return {kKeychainSuccess, std::move(data)};
  }

  std::int32_t update(const std::string& account, const std::string& data) override {
    auto [status, found] = copy(account);
    if (status != kKeychainSuccess) return status;
    return store(account, data);
  }

  std::int32_t add(const std::string& account, const std::string& data) override {
    auto [status, found] = copy(account);
    if (status == kKeychainSuccess) return kKeychainDuplicateItem;
    if (status != kKeychainItemNotFound) return status;
    return store(account, data);
  }

  std::int32_t remove(const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return kKeychainNotAvailable;
    }
    return removed ? kKeychainSuccess : kKeychainItemNotFound;
  }

  std::optional<std::string> readCommand(const std::string& account) const override {
    return "secret-tool lookup service " + shellQuoted(service_) + " account " + shellQuoted(account);
  }

 private:
  std::int32_t store(const std::string& account, const std::string& data) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    const std::string label = "Velinto key " + account.substr(account.rfind(':') + 1);
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                    &error, "service", service_.c_str(), "account", account.c_str(),
                                                    nullptr);
    secret_value_unref(value);
    if (error) {
      g_error_free(error);
      return kKeychainNotAvailable;
    }
    return ok ? kKeychainSuccess : kKeychainNotAvailable;
  }

  std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore(const std::string& service) {
  // Without a session bus libsecret would try to autolaunch one; there is no session.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return nullptr;
  GError* error = nullptr;
  SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error || !secretService) {
    if (error) g_error_free(error);
    return nullptr;
  }
  g_object_unref(secretService);
  // The service must answer: a bus without a keyring daemon fails here.
  auto store = std::make_unique<SecretServiceStore>(service);
  if (store->copy("velinto-probe").first == kKeychainNotAvailable) return nullptr;
  return store;
}

}  // namespace velinto::settings
