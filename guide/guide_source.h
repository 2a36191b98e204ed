#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <utility>

namespace orvalis {

// Where a guide is read from: an address a playlist names, a provider
// account's guide (its address, which carries the password, is built only
// when it is fetched) or a file the user picked.  Holds no password.
struct GuideSource {
    enum class Kind { kAddress, kProvider, kFile };

    Kind kind = Kind::kAddress;
    std::string location; // the address, the provider's server, or the file's path
    std::string username; // of the provider account

    static GuideSource address(std::string url) { return {Kind::kAddress, std::move(url), {}}; }
    static GuideSource provider(std::string server, std::string username)
    {
        return {Kind::kProvider, std::move(server), std::move(username)};
    }
    static GuideSource file(const std::filesystem::path &path)
    {
        return {Kind::kFile, path.string(), {}};
    }

    // For the log: the host of an address or a provider, the name of a file;
    // never a whole address, which may carry a password.
    std::string describe() const;
};

// A fingerprint of a list of sources (SHA-256, hexadecimal): it changes when
// the list does and tells nothing of what is in it, since a playlist's guide
// address may carry a password too.  Empty for no sources.
std::string sources_fingerprint(std::span<const GuideSource> sources);

} // namespace orvalis
