/*
 * Derives progress, subtitle and remaining time from an item's fields; an unset total or speed
 * gives 0 rather than a division by zero.
 */
#include "downloads/download_item.h"

#include <algorithm>
#include <chrono>

namespace orvalis {

double DownloadItem::progress() const
{
    if (total_bytes <= 0)
        return 0.0;
    return std::min(1.0, double(downloaded_bytes) / double(total_bytes));
}

std::string DownloadItem::subtitle() const
{
    std::string text = series;
    if (!season.empty())
        text += (text.empty() ? "" : " · ") + season;
    return text;
}

double wall_now()
{
    using namespace std::chrono;
    return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1e6;
}

double eta_seconds(const DownloadItem &item)
{
    if (item.speed <= 0 || item.total_bytes <= 0)
        return 0.0;
    // With 100 of 300 bytes done at 50 per second this gives 4 seconds.
    return std::max<double>(0.0, double(item.total_bytes - item.downloaded_bytes)) / item.speed;
}

} // namespace orvalis
