#pragma once

#include <stdexcept>
#include <string>

namespace orvalis {

// The engine could not be built (no playbin3, no video or audio output).
// Carries the translated message for the user.
class PlayerInitError : public std::runtime_error
{
  public:
    explicit PlayerInitError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace orvalis
