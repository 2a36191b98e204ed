#pragma once

#include <stdexcept>
#include <string>

namespace orvalis {

// A refusal whose text is a finished, translated message for a toast.
class DownloadError : public std::runtime_error
{
  public:
    explicit DownloadError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace orvalis
