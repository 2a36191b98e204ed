#include "app/shell/window.h"

#include "app/sources/sources_controller.h"
#include "catalog/channel.h"

namespace orvalis {

void WindowImpl::play(const Channel &, const std::string &, std::optional<double>, bool) {}

bool WindowImpl::can_play() const
{
    return false;
}

void WindowImpl::show_library()
{
    gtk_stack_set_visible_child_name(_page_stack, "library");
}

void WindowImpl::leave_adult_playback() {}

void WindowImpl::show_series(const Channel &series)
{
    _sources->show_series(series);
}

bool WindowImpl::can_show_series() const
{
    return true;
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
    return _sources->_provider_access();
}

void WindowImpl::show_provider_dialog()
{
    _sources->show_provider_dialog();
}

std::string WindowImpl::resolve_channel_url(const Channel &entry)
{
    return entry.url;
}

} // namespace orvalis

namespace orvalis {

std::optional<std::string> WindowImpl::adopt_video(const std::string &, std::string &)
{
    return std::nullopt;
}

void WindowImpl::play_download(const std::string &) {}

} // namespace orvalis
