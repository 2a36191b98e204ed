#pragma once

#include <memory>
#include <string>

namespace orvalis {

// One system secret store.  Calls are synchronous and may come from any
// thread; failures answer false or empty, never throw.
class CredentialVault
{
  public:
    virtual ~CredentialVault() = default;
    // `server` is normalised, `username` trimmed, `label` the display label.
    virtual bool store(const std::string &server, const std::string &username,
                       const std::string &password, const std::string &label) = 0;
    virtual std::string lookup(const std::string &server, const std::string &username) = 0;
};

// The vault of the system the program was built for, or null when its
// library or entry points cannot be reached.  Defined once per platform.
std::unique_ptr<CredentialVault> open_system_vault();

} // namespace orvalis
