#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvalis::test {

// The folders of the running test.  Every test starts with fresh, empty
// XDG data, cache and config folders and its own HOME below this root, and
// they are removed when it ends, so no test touches the user's files.
const std::filesystem::path &test_root();

// The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path &path);
// Creates missing parent folders.
void write_file(const std::filesystem::path &path, std::string_view bytes);

} // namespace orvalis::test
