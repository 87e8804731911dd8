/*
 * Keeps byte values in the desktop keyring through libsecret's blocking calls. connect asks the
 * session bus whether the keyring service is running and makes a store only then. The store's
 * calls find an item by one schema and the same two attributes, which must match in all of them or
 * a written item is not found again. A GError from libsecret leaves as a SecretStoreFailure.
 */
#include <sys/LibsecretStore.hpp>

#include <cstdlib>
#include <libsecret/secret.h>

namespace sys {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.brisvale.orvane.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Raises the store's failure from a GError, which carries the service's own
// text and never the value.
[[noreturn]] void raise(GError* error) {
  // Code and text are copied out first, because g_error_free releases the message together with
  // the error.
  int code = error->code;
  std::string message = error->message ? error->message : "";
  g_error_free(error);
  throw SecretStoreFailure(code, message);
}

bool secretServiceRuns() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  // NameHasOwner only asks and does not start the service, so a keyring that is installed but not
  // running counts as absent. So does a call that fails or gets no answer within 2000
  // milliseconds.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has;
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

std::unique_ptr<LibsecretStore> LibsecretStore::connect(const std::string& service) {
  if (!secretServiceRuns()) return nullptr;
  return std::unique_ptr<LibsecretStore>(new LibsecretStore(service));
}

std::optional<Data> LibsecretStore::read(const std::string& account) {
  checkAccount(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                          "account", account.c_str(), nullptr);
  // A null value alone is ambiguous: with an error the lookup failed, without one there is no such
  // item. Testing the error first keeps a failure from passing as an absent item.
  if (error) raise(error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the SecretValue, so they are copied before the unref. The copy goes by
  // length, which keeps zero bytes inside the value.
  Data out(bytes, bytes + length);
  secret_value_unref(value);
  return out;
}

void LibsecretStore::write(const Data& value, const std::string& account) {
  checkAccount(account);
  GError* error = nullptr;
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  std::string label = "Orvane: " + account;
  // Storing with the same attributes replaces the item: never a duplicate.
  gboolean ok =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error,
                                        "service", service_.c_str(), "account", account.c_str(), nullptr);
  // Released before the result is tested, since raise throws and would otherwise leak it.
  secret_value_unref(secret);
  if (!ok) raise(error);
}

void LibsecretStore::remove(const std::string& account) {
  checkAccount(account);
  GError* error = nullptr;
  // False without an error means there was no such item, which is success.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) raise(error);
}

}  // namespace sys
