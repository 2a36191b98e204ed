#pragma once

#include <stdexcept>
#include <string>

namespace orvalis {

// A playlist that could not be read.  The message is finished and already
// translated: callers show it as it is.
class PlaylistError : public std::runtime_error
{
  public:
    explicit PlaylistError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace orvalis
