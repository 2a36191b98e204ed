#pragma once

#include <string>

namespace orvalis {

// What to download and how to name it; built by request_for.
struct DownloadRequest {
    std::string id;
    std::string title;
    std::string source;
    std::string extension; // lower case, no dot
    std::string kind = "movie";
    std::string series;
    std::string season;
    std::string filename; // file-name stem; empty means the sanitized title
};

} // namespace orvalis
