#pragma once

#include <stdexcept>
#include <string>

namespace orvalis {

// A programme guide that could not be read or stored.  The message is
// finished and already translated, and never holds an address (a provider's
// guide address carries the password): callers show it as it is.
class GuideError : public std::runtime_error
{
  public:
    explicit GuideError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace orvalis
