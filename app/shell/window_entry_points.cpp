#include "app/shell/window.h"

#include "app/downloads/downloads_controller.h"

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

void WindowImpl::show_series(const Channel &) {}

bool WindowImpl::can_show_series() const
{
    return false;
}

bool WindowImpl::can_download() const
{
    return true;
}

void WindowImpl::queue_download(const Channel &entry, const Channel *series,
                                const std::string &series_name)
{
    _downloads->queue_download(entry, series, series_name);
}

void WindowImpl::download_season(const Channel &series, const std::vector<Channel> &episodes)
{
    _downloads->download_season(series, episodes);
}

std::map<std::string, std::string> WindowImpl::download_states() const
{
    return _downloads->states();
}

std::optional<std::string> WindowImpl::downloaded_file(const std::string &entry_id) const
{
    return _downloads->downloaded_file(entry_id);
}

void WindowImpl::suspend_downloads()
{
    _downloads->suspend();
}

void WindowImpl::release_downloads()
{
    _downloads->release();
}

std::optional<WindowImpl::ProviderAccess> WindowImpl::provider_access()
{
    return std::nullopt;
}

void WindowImpl::show_provider_dialog() {}

std::string WindowImpl::resolve_channel_url(const Channel &entry)
{
    return entry.url;
}

} // namespace orvalis
