/*
 * Keeps one text secret per account in the desktop keyring through libsecret. Reads, stores and
 * removals pass the same schema and the same service and account attributes, so each finds what an
 * earlier store wrote. The calls are synchronous and block their thread until the keyring answers.
 * A write or removal returns nullopt for success and a text for failure, while a read returns
 * nullopt for a missing item and for a failure alike.
 */
#include "identity/sign_in/config_keys.h"

#include "base/string_utils.h"

#include <libsecret/secret.h>

#include <initializer_list>
#include <memory>

namespace auth_nemora {

namespace {

SecretSchema const* api_key_schema()
{
    // Items are matched by their two attributes alone, whichever program
    // stored them.
    static SecretSchema const schema {
        "io.orvex.ApiKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    // The schema is a function-local static, so the pointer stays valid however long libsecret
    // holds it.
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The keyring answered and said no (locked, prompt dismissed, no default
// collection), as opposed to there being no bus or no keyring on it.
bool is_refusal(GError const* error)
{
    // A null error counts as a refusal, which is what lets callers read error->message after a
    // false answer without checking the pointer.
    if (!error || error->domain == SECRET_ERROR)
        return true;
    // A service error GLib has no code for, or the caller's own cancel.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return true;
    // Other domains, such as an I/O error while connecting to the bus, mean that the keyring gave
    // no answer.
    if (error->domain != G_DBUS_ERROR)
        return false;
    // Answers of the bus itself: nobody serves the keyring.
    for (GDBusError unreachable : { G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_SERVER,
             G_DBUS_ERROR_DISCONNECTED, G_DBUS_ERROR_NO_REPLY, G_DBUS_ERROR_TIMEOUT, G_DBUS_ERROR_TIMED_OUT,
             G_DBUS_ERROR_SPAWN_EXEC_FAILED, G_DBUS_ERROR_SPAWN_FORK_FAILED, G_DBUS_ERROR_SPAWN_CHILD_EXITED,
             G_DBUS_ERROR_SPAWN_CHILD_SIGNALED, G_DBUS_ERROR_SPAWN_FAILED, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND,
             G_DBUS_ERROR_SPAWN_SERVICE_INVALID, G_DBUS_ERROR_SPAWN_NO_MEMORY }) {
        if (error->code == unreachable)
            return false;
    }
    // What is left is a D-Bus error outside the list, such as G_DBUS_ERROR_ACCESS_DENIED, and it
    // counts as the keyring's answer.
    return true;
}

} // namespace

std::optional<std::string> keychain_get(std::string_view account)
{
    // libsecret takes NUL-terminated strings, which a string_view does not promise, so the copies
    // must live until the call returns.
    std::string const account_text(account);
    std::string const service(KEYCHAIN_SERVICE);
    GError* raw_error = nullptr;
    // The closing nullptr ends the variadic attribute list; without it libsecret would read past
    // the last argument.
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(api_key_schema(), nullptr, &raw_error,
        "service", service.c_str(), "account", account_text.c_str(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    gchar const* data = secret_value_get(value.get(), &length);
    if (!data)
        return std::nullopt;
    // The length comes from the keyring, so the stored bytes need no terminator.
    std::string const text = string_utils::lossy_utf8(std::string_view(data, length));
    return string_utils::non_empty_string(text);
}

std::optional<std::string> keychain_set_in_existing_keyring(std::string_view account, std::string_view value)
{
    GError* raw_error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!service)
        return is_refusal(error.get()) ? "keychain write error"
                                       : "keychain write failed: " + std::string(error->message ? error->message : "unknown error");
    raw_error = nullptr;
    // The default collection is looked up first, and without one the function returns before
    // keychain_set can try to store anything.
    SecretCollection* collection
        = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error);
    error.reset(raw_error);
    // The lookup has finished, so the service is released here, ahead of the branch, and both
    // outcomes drop the reference.
    g_object_unref(service);
    if (!collection)
        return "keychain write error";
    // The collection only had to exist; keychain_set names it again by its alias.
    g_object_unref(collection);
    return keychain_set(account, value);
}

std::optional<std::string> keychain_set(std::string_view account, std::string_view value)
{
    std::string const account_text(account);
    std::string const service(KEYCHAIN_SERVICE);
    // The label is what a keyring viewer shows. Lookups go by the attributes, so changing this
    // wording does not orphan stored items.
    std::string const label = (account.starts_with(PROD_API_KEY_ACCOUNT) ? "Orvex API key (" : "Orvex sign-in (") + account_text + ")";
    std::unique_ptr<SecretValue, ValueUnref> secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw_error = nullptr;
    // An item that already has the same attributes is replaced, so a repeated save does not pile
    // up entries.
    gboolean const stored = secret_password_store_binary_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
        secret.get(), nullptr, &raw_error, "service", service.c_str(), "account", account_text.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (stored)
        return std::nullopt;
    if (is_refusal(error.get()))
        return "keychain write error";
    return "keychain write failed: " + std::string(error->message ? error->message : "unknown error");
}

std::optional<std::string> keychain_remove(std::string_view account)
{
    std::string const account_text(account);
    std::string const service(KEYCHAIN_SERVICE);
    GError* raw_error = nullptr;
    // The boolean result is left unread because it is also false when nothing matched. Only an
    // error counts as failure, so removing an absent account succeeds.
    secret_password_clear_sync(api_key_schema(), nullptr, &raw_error, "service", service.c_str(), "account", account_text.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!error)
        return std::nullopt;
    if (is_refusal(error.get()))
        return "keychain delete error";
    return "keychain delete failed: " + std::string(error->message ? error->message : "unknown error");
}

} // namespace auth_nemora
