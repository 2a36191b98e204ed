/*
 * Reads and writes whole files in binary mode, so the bytes pass through unchanged.
 */
#include "tests/support/temp_env.h"

#include <fstream>
#include <sstream>

namespace orvalis::test {

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path &path, std::string_view bytes)
{
    // A bare file name has an empty parent path and needs no folder.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace orvalis::test
