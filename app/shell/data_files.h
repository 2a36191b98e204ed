#pragma once

#include <filesystem>
#include <string_view>

namespace orvalis {

// A file shipped in the program's data folder: the installed copy when the
// program runs installed, else the source tree's; empty when neither exists.
std::filesystem::path data_file(std::string_view name);

} // namespace orvalis
