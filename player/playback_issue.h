#pragma once

#include <string>
#include <string_view>

namespace orvalis {

// A playback problem with its stable diagnostic code, a translated sentence
// for the user and a translated technical line.  Texts are made in the
// language in use when the issue is made and never carry an address.
struct PlaybackIssue {
    std::string code;
    std::string message;
    std::string detail;
    bool retryable = false; // offered for an automatic reconnect

    // ORV-N102, a network failure; `technical` is the component line.
    static PlaybackIssue network(std::string_view technical);
    // ORV-N102, no first frame within `seconds`.
    static PlaybackIssue startup_timeout(int seconds, int percent);
    // ORV-N103, the picture froze; `audio` is the selected track's label or empty.
    static PlaybackIssue stalled(double seconds, double position, int percent,
                                 std::string_view audio);
    // ORV-N104, the resource is gone or refused.
    static PlaybackIssue missing(std::string_view technical);
    // ORV-N105, a reconnect found no address.
    static PlaybackIssue reconnect_failed();
    // ORV-N106, the buffer did not refill.
    static PlaybackIssue starved(double seconds, int percent);
    // ORV-N107, a live stream ended.
    static PlaybackIssue live_ended();
    // ORV-M201, an empty or unreadable container.
    static PlaybackIssue incomplete(std::string_view technical);
    // ORV-C301, no usable decoder.
    static PlaybackIssue no_decoder(std::string_view technical);
    // ORV-P500, any other pipeline error.
    static PlaybackIssue pipeline(std::string_view technical);
    // ORV-P501, PLAYING refused at start.
    static PlaybackIssue not_started();

    // Classifies a GStreamer error.  `domain` is the quark string (empty when
    // unreadable), `code` the error code (-1 when unreadable), `message` the
    // error text (only looked at, never shown: it may name the address).
    static PlaybackIssue from_error(std::string_view component, std::string_view domain, int code,
                                    std::string_view message);
};

// Codes offered for reconnect on live content although not retryable.
inline constexpr std::string_view LIVE_RECOVERABLE_CODES[] = {"ORV-M201"};

bool live_recoverable(const PlaybackIssue &issue);

} // namespace orvalis
