/*
 * Forwards what one area asks of another to the controller that owns the work, so callers need to
 * know only the window. Playback goes to the player, series and account access to the sources, and
 * queues and files to the downloads. The controllers are used without a check, so they must exist
 * before a call and until it returns. Two methods add logic: resolve_channel_url chooses where an
 * entry plays from, and adopt_video turns an exception into a message for its caller.
 */
#include "app/shell/window.h"

#include "app/downloads/downloads_controller.h"
#include "app/player/player_controller.h"
#include "app/sources/sources_controller.h"
#include "base/language.h"
#include "catalog/channel.h"
#include "downloads/download_manager.h"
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
    // A constant, so controls that depend on this answer stay enabled.
    return true;
}

void WindowImpl::show_library()
{
    _player->show_library();
}

void WindowImpl::leave_adult_playback()
{
    _player->leave_adult_entry();
}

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
    return _sources->_provider_access();
}

void WindowImpl::show_provider_dialog()
{
    _sources->show_provider_dialog();
}

void WindowImpl::provider_connected()
{
    _downloads->resume_awaiting_account();
}

// Tries the sources in order: the file on disk, then an address that is usable as it stands, and
// last one built from the account. The first two need no password, so they never open the provider
// dialog.
std::string WindowImpl::resolve_channel_url(const Channel &entry)
{
    // A downloaded movie or episode always plays from disk.
    if (auto file = downloaded_file(entry.id()))
        return file_uri(*file);
    if (!entry.url.starts_with("xtream://"))
        return entry.url;
    auto access = provider_access();
    // provider_access has told the user why already, so a toast here would be a second message for
    // one problem.
    if (!access)
        return {};
    try {
        return resolve_stream_url(entry.url, access->profile, access->password);
    } catch (const XtreamError &error) {
        // The empty result tells the caller not to play; the reason is shown here for five
        // seconds.
        toast(error.what(), 5);
        return {};
    }
}

} // namespace orvalis

namespace orvalis {

std::optional<std::string> WindowImpl::adopt_video(const std::string &path, std::string &refusal)
{
    try {
        // A refused file arrives as an exception, whose text becomes the refusal. On success
        // `refusal` is left as the caller passed it.
        return _downloads->manager().adopt(path).id;
    } catch (const std::exception &error) {
        refusal = error.what();
        return std::nullopt;
    }
}

void WindowImpl::play_download(const std::string &item_id)
{
    _downloads->play_download(item_id);
}

} // namespace orvalis
