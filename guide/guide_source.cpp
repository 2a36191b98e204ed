/*
 * Describes guide sources in two forms that keep passwords out of sight: a short text for the log
 * and a hash for telling one list of sources from another.
 */
#include "guide/guide_source.h"

#include <glib.h>

#include "base/gobject_ptr.h"
#include "base/unicode_text.h"

namespace orvalis {

namespace {

std::string host_of(const std::string &address)
{
    char *host = nullptr;
    // The host alone is asked for, so user info, path and query never reach the log. An address
    // without a host gives "?".
    if (!g_uri_split_network(address.c_str(), G_URI_FLAGS_NONE, nullptr, &host, nullptr, nullptr) ||
        !host)
        return "?";
    GCharPtr owned(host);
    return lower_ascii(host);
}

} // namespace

std::string GuideSource::describe() const
{
    switch (kind) {
    case Kind::kAddress:
        return host_of(location);
    case Kind::kProvider:
        // A server may be written without its scheme.
        return "provider " +
               host_of(location.find("://") == std::string::npos ? "http://" + location : location);
    case Kind::kFile:
        return std::filesystem::path(location).filename().string();
    }
    return {};
}

// Order and repeats count, and so do the numbers of the kinds: renumbering them would make every
// stored guide look outdated. A provider's password is not part of a source, so changing it leaves
// the fingerprint as it was.
std::string sources_fingerprint(std::span<const GuideSource> sources)
{
    if (sources.empty())
        return {};
    std::string joined;
    for (const GuideSource &source : sources) {
        // Each field ends in a newline, even an empty one: a file source gives "2", its path and
        // an empty line.
        joined += std::to_string(static_cast<int>(source.kind));
        joined += '\n';
        joined += source.location;
        joined += '\n';
        joined += source.username;
        joined += '\n';
    }
    GCharPtr digest(g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(joined.data()), joined.size()));
    return digest.get();
}

} // namespace orvalis
