// The Secret Service vault (GNOME Keyring, KWallet's bridge, ...) through
// libsecret, used on every system but Windows and macOS.
#include "providers/credential_vault.h"

#if !defined(_WIN32) && !defined(__APPLE__)

#include <string_view>

#include <libsecret/secret.h>

namespace orvalis {

namespace {

// All but the last component of the application id, then ".Provider".  It
// must never change, or stored passwords are no longer found.
const std::string &schema_name()
{
    static const std::string name = [] {
        std::string_view app_id = ORVALIS_APP_ID;
        return std::string(app_id.substr(0, app_id.rfind('.'))) + ".Provider";
    }();
    return name;
}

const SecretSchema *provider_schema()
{
    static const SecretSchema schema = {schema_name().c_str(),
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &schema;
}

class SecretServiceVault final : public CredentialVault
{
  public:
    bool store(const std::string &server, const std::string &username, const std::string &password,
               const std::string &label) override
    {
        GError *error = nullptr;
        gboolean stored = secret_password_store_sync(
            provider_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
            &error, "server", server.c_str(), "username", username.c_str(), nullptr);
        // The error text names no secret; it is dropped, the caller sees false.
        g_clear_error(&error);
        return stored;
    }

    std::string lookup(const std::string &server, const std::string &username) override
    {
        GError *error = nullptr;
        gchar *found =
            secret_password_lookup_sync(provider_schema(), nullptr, &error, "server",
                                        server.c_str(), "username", username.c_str(), nullptr);
        g_clear_error(&error);
        if (!found)
            return {};
        std::string password(found);
        secret_password_free(found); // wipes the copy libsecret made
        return password;
    }
};

} // namespace

std::unique_ptr<CredentialVault> open_system_vault()
{
    if (!provider_schema()->name || !*provider_schema()->name)
        return nullptr;
    return std::make_unique<SecretServiceVault>();
}

} // namespace orvalis

#endif
