#include "app/shell/window.h"

#include "app/player/player_controller.h"
#include "base/language.h"
#include "providers/stream_url.h"
#include "providers/xtream_error.h"
#include "state/paths.h"

namespace orvalis {

void WindowImpl::play(const Channel &entry, const std::string &parent_title,
                      std::optional<double> resume_at, bool recovering)
{
    _player->play(entry, parent_title, resume_at, recovering);
}

bool WindowImpl::can_play() const
{
    return true;
}

void WindowImpl::show_library()
{
    _player->show_library();
}

void WindowImpl::show_series(const Channel &) {}

bool WindowImpl::can_show_series() const
{
    return false;
}

bool WindowImpl::can_download() const
{
    return false;
}

void WindowImpl::queue_download(const Channel &, const Channel *, const std::string &) {}

void WindowImpl::download_season(const Channel &, const std::vector<Channel> &) {}

std::map<std::string, std::string> WindowImpl::download_states() const
{
    return {};
}

std::optional<std::string> WindowImpl::downloaded_file(const std::string &) const
{
    return std::nullopt;
}

void WindowImpl::suspend_downloads() {}

void WindowImpl::release_downloads() {}

std::optional<WindowImpl::ProviderAccess> WindowImpl::provider_access()
{
    return std::nullopt;
}

void WindowImpl::show_provider_dialog() {}

std::string WindowImpl::resolve_channel_url(const Channel &entry)
{
    // A downloaded movie or episode always plays from disk.
    if (auto file = downloaded_file(entry.id()))
        return file_uri(*file);
    if (!entry.url.starts_with("xtream://"))
        return entry.url;
    auto access = provider_access();
    if (!access)
        return {};
    try {
        return resolve_stream_url(entry.url, access->profile, access->password);
    } catch (const XtreamError &error) {
        toast(error.what(), 5);
        return {};
    }
}

} // namespace orvalis
