#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "providers/credential_vault.h"

namespace orvalis {

// Keeps provider passwords in the system's secret store, and every password
// seen in memory for the run, so an account still works when no store does.
// Safe to use from several threads.  Never raises and never shows anything.
class CredentialStore
{
  public:
    // Opens the system's vault, or works from memory alone.
    CredentialStore();
    // For tests: a given vault, or none.
    explicit CredentialStore(std::unique_ptr<CredentialVault> vault);

    // True only when the password reached the system's store.
    bool store(std::string_view server, std::string_view username, const std::string &password,
               bool persistent);
    // The password, or empty.
    std::string lookup(std::string_view server, std::string_view username);

    bool has_vault() const { return _vault != nullptr; }

  private:
    using Key = std::pair<std::string, std::string>;

    std::mutex _lock; // guards _memory
    std::map<Key, std::string> _memory;
    std::unique_ptr<CredentialVault> _vault;
};

// "Orvalis · user @ host:port", shown where the system's store shows a name.
std::string credential_label(std::string_view server, std::string_view username);

} // namespace orvalis
