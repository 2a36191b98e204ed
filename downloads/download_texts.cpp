/*
 * Turns download items, paths, durations and counts into the short texts the pages show, with the
 * Spanish wording passed through the translation lookup. Status lines and list subtitles are built
 * as separate parts, some left out when there is nothing to say, and then put together with a
 * middle dot. Nothing here keeps state or takes a lock, so an item passed in must not change on
 * another thread during the call.
 */
#include "downloads/download_texts.h"

#include <cmath>

#include "base/language.h"
#include "base/platform.h"
#include "downloads/download_issue.h"
#include "downloads/download_naming.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace orvalis {

namespace {

// The separator depends on the text so far, not on the position, so empty parts leave no stray
// dot: "40 %", "" and "2 MB/s" give "40 % · 2 MB/s".
std::string joined(const std::vector<std::string> &parts)
{
    std::string text;
    for (const auto &part : parts) {
        if (part.empty())
            continue;
        text += (text.empty() ? "" : " · ") + part;
    }
    return text;
}

std::string count_text(std::string text, size_t count)
{
    return orvalis::format(std::move(text), "count", std::to_string(count));
}

} // namespace

// Home folder and platform are parameters, so the result depends on the arguments alone;
// `display_path` supplies the real ones.
std::string _display_path(const fs::path &path, const fs::path &home, bool is_windows)
{
    std::string text = path.string();
    if (is_windows || home.empty())
        return text;
    // Works on the text only, without asking the disk, and `path` itself is not normalized.
    std::string base = home.lexically_normal().string();
    // A home of "/home/ana/" must lose its final slash, or the test below for a "/" right after
    // the prefix would fail. The size test keeps "/" from becoming empty.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (text == base)
        return "~";
    // A sibling sharing the prefix (/home/anabel beside /home/ana) stays whole.
    if (text.size() > base.size() && text.compare(0, base.size(), base) == 0 &&
        text[base.size()] == '/')
        return "~" + text.substr(base.size());
    return text;
}

std::string display_path(const fs::path &path)
{
    return _display_path(path, home_dir(), IS_WINDOWS);
}

std::string time_left_text(double eta)
{
    // An infinite, NaN or negative estimate becomes 0 and reads as less than a minute. Everything
    // is rounded down: 3900 seconds give 65 minutes, then 1 hour and 5 minutes, "1 h 5 min".
    long long t = std::isfinite(eta) ? std::max(0LL, (long long)eta) : 0;
    if (t < 60)
        return _("menos de 1 min");
    long long m = t / 60;
    if (m < 60)
        return std::to_string(m) + " min";
    long long h = m / 60;
    m %= 60;
    return m == 0 ? std::to_string(h) + " h"
                  : std::to_string(h) + " h " + std::to_string(m) + " min";
}

std::string content_label(const std::string &kind)
{
    if (kind == "live")
        return _("En vivo");
    if (kind == "movie")
        return _("Película");
    if (kind == "series")
        return _("Serie");
    if (kind == "episode")
        return _("Episodio");
    return kind;
}

// The order of the tests decides which text wins: an item that waits for the account shows that
// reason even if its status is also paused.
std::string download_status_text(const DownloadItem &item, bool suspended)
{
    const std::string done = format_size(double(item.downloaded_bytes));
    const std::string total = format_size(double(item.total_bytes));
    if (item.status == STATUS_RUNNING) {
        std::vector<std::string> parts;
        // A total of 0 means the size is not known, so no percentage can be shown. The percentage
        // is cut, not rounded: 0.999 shows as 99 %.
        if (item.total_bytes > 0) {
            parts.push_back(std::to_string(int(item.progress() * 100)) + " %");
            parts.push_back(orvalis::format(orvalis::format(_("{done} de {total}"), "done", done),
                                            "total", total));
        } else {
            parts.push_back(orvalis::format(_("{done} descargados"), "done", done));
        }
        if (item.speed > 0)
            parts.push_back(format_size(item.speed) + "/s");
        // Without a positive estimate the time left is omitted.
        double eta = eta_seconds(item);
        if (eta > 0)
            parts.push_back(orvalis::format(_("faltan {time}"), "time", time_left_text(eta)));
        return joined(parts);
    }
    if (item.status == STATUS_QUEUED)
        return suspended ? _("En espera mientras se reproduce") : _("En cola");
    if (item.waits_for_account())
        return item.message.empty() ? term(issue_for(NO_PASSWORD_CODE).message) : item.message;
    if (item.status == STATUS_PAUSED) {
        if (item.total_bytes > 0)
            return orvalis::format(orvalis::format(_("En pausa · {done} de {total}"), "done", done),
                                   "total", total);
        return orvalis::format(_("En pausa · {done}"), "done", done);
    }
    if (item.status == STATUS_ERROR)
        return item.code.empty() ? item.message : item.code + " · " + item.message;
    if (item.status == STATUS_MISSING)
        return item.imported ? _("El archivo ya no está donde estaba.")
                             : _("El archivo ya no está en la carpeta");
    // Other statuses, done among them, have no line of their own.
    return {};
}

std::string download_row_subtitle(const DownloadItem &item)
{
    std::string subtitle = item.subtitle();
    return subtitle.empty() ? content_label(item.kind) : subtitle;
}

std::string downloads_subtitle(const std::vector<DownloadItem> &items)
{
    if (items.empty())
        return _("Nada descargado todavía");
    size_t active = 0, done = 0;
    for (const auto &item : items) {
        // Each test adds 0 or 1.
        active += item.is_active();
        done += item.status == STATUS_DONE;
    }
    std::vector<std::string> parts;
    if (active > 0)
        parts.push_back(count_text(_("{count} en curso"), active));
    // The number chooses between singular and plural, and is then put into the chosen text.
    if (done > 0)
        parts.push_back(count_text(_n("{count} disponible sin conexión",
                                      "{count} disponibles sin conexión", (long long)done),
                                   done));
    // Reached when no item is active or done, for example when all have failed; the plain number
    // of items is shown instead.
    if (parts.empty())
        return count_text(_n("{count} elemento", "{count} elementos", (long long)items.size()),
                          items.size());
    return joined(parts);
}

std::string downloads_badge_tooltip(size_t active)
{
    if (active == 0)
        return {};
    return count_text(
        _n("{count} descarga en curso", "{count} descargas en curso", (long long)active), active);
}

} // namespace orvalis
