/*
 * Builds the path of the guide's database from the cache folder.
 */
#include "guide/guide_info.h"

#include "state/paths.h"

namespace orvalis {

std::filesystem::path guide_database_path()
{
    return cache_dir() / "guide.sqlite";
}

} // namespace orvalis
