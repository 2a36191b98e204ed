#pragma once

#include <filesystem>

namespace orvalis::test {

// The folders of the running test.  Every test starts with fresh, empty
// XDG data, cache and config folders and its own HOME below this root, and
// they are removed when it ends, so no test touches the user's files.
const std::filesystem::path &test_root();

} // namespace orvalis::test
