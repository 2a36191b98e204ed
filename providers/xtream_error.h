#pragma once

#include <stdexcept>
#include <string>

namespace orvalis {

// A provider failure with its finished, translated message for the user.
// The message never holds a request address: those carry the password.
class XtreamError : public std::invalid_argument
{
  public:
    explicit XtreamError(const std::string &message) : std::invalid_argument(message) {}
};

} // namespace orvalis
