/*
 * Remembers provider passwords in a map for the run and, where there is one, in the system vault.
 * Storing and looking up both go through key_of first, so the map and the vault see the same
 * normalised server and trimmed username. A lookup tries the map before the vault and keeps a
 * password the vault returns.
 */
#include "providers/credential_store.h"

#include <optional>

#include "providers/xtream_client.h"
#include "providers/xtream_text.h"

namespace orvalis {

namespace {

struct CredentialKey {
    std::string server;
    std::string username;
};

// An address that cannot be normalised has no key.
std::optional<CredentialKey> key_of(std::string_view server, std::string_view username)
{
    try {
        return CredentialKey{normalize_server(server), std::string(trim_ascii(username))};
    } catch (const XtreamError &) {
        return std::nullopt;
    }
}

} // namespace

std::string credential_label(std::string_view server, std::string_view username)
{
    return "Orvalis · " + std::string(username) + " @ " + network_location(server);
}

CredentialStore::CredentialStore() : _vault(open_system_vault()) {}

CredentialStore::CredentialStore(std::unique_ptr<CredentialVault> vault) : _vault(std::move(vault))
{}

bool CredentialStore::store(std::string_view server, std::string_view username,
                            const std::string &password, bool persistent)
{
    auto key = key_of(server, username);
    if (!key)
        return false;
    {
        // Memory is written before the vault is tried, so a later lookup succeeds even when this
        // call returns false. The lock covers only the map, not the vault call, which may block.
        std::lock_guard guard(_lock);
        _memory[{key->server, key->username}] = password;
    }
    if (!persistent || !_vault)
        return false;
    try {
        return _vault->store(key->server, key->username, password,
                             credential_label(key->server, key->username));
    } catch (...) {
        return false;
    }
}

std::string CredentialStore::lookup(std::string_view server, std::string_view username)
{
    auto key = key_of(server, username);
    if (!key)
        return {};
    {
        std::lock_guard guard(_lock);
        auto found = _memory.find({key->server, key->username});
        if (found != _memory.end())
            return found->second;
    }
    if (!_vault)
        return {};
    std::string password;
    try {
        password = _vault->lookup(key->server, key->username);
    } catch (...) {
        return {};
    }
    // An empty answer is not kept, so the next lookup asks the vault again.
    if (!password.empty()) {
        std::lock_guard guard(_lock);
        _memory[{key->server, key->username}] = password;
    }
    return password;
}

} // namespace orvalis
