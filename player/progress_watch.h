#pragma once

#include <optional>

#include "player/buffer_profile.h"

namespace orvalis {

// An accurate seek that has not moved the position after this long is
// repeated to the nearest key frame, and later seeks go by key frame only.
inline constexpr double SEEK_RESCUE_SECONDS = 2.5;

// What the engine knows when the page's tick reports a position.
struct ProgressFacts {
    double now = 0;      // monotonic seconds
    double position = 0; // seconds into the content
    // Started, first frame shown and not paused: only then can time stall.
    bool running = false;
    bool buffering = false;
    bool live = false;
};

// What the engine should do about a position; the engine words the issues.
struct ProgressDecision {
    // The position moved again: take a stall notice down.
    bool clear_stall = false;
    // Playback moved on outside buffering: a later failure may be offered
    // for recovery again.
    bool progressed = false;
    // Frozen for this many seconds: show a stall (once).
    std::optional<double> stalled_for = std::nullopt;
    // ... and offer that stall for recovery.
    bool recover_stall = false;
    // Buffering for this many seconds without progress: offer recovery.
    std::optional<double> starved_for = std::nullopt;
    // An accurate seek never landed: seek there again by key frame.
    std::optional<double> rescue_seek = std::nullopt;

    bool operator==(const ProgressDecision &) const = default;
};

// The stall, recovery and seek-rescue arithmetic of one engine: it is told
// times, positions and states and answers with decisions, and touches no
// pipeline.  Main loop only.
class ProgressWatch
{
  public:
    explicit ProgressWatch(double now) : _anchor_time(now) {}

    // A new playback: progress counts from 0 and accurate seeks are tried again.
    void restart(double now);
    // A seek was accepted (accurate or to a key frame).
    void seeked(double target, bool accurate, double now);
    // Buffering began or ended; the stall clock starts again after each phase.
    void buffering_changed(bool active, double now);
    // The playback stopped: no buffering phase is under way.
    void stopped() { _buffering_since = 0; }

    ProgressDecision observe(ProgressFacts facts, const BufferProfile &profile);

    bool keyframe_seeks_only() const { return _keyframe_seeks_only; }

  private:
    ProgressDecision _while_buffering(const ProgressFacts &facts, bool moved,
                                      const BufferProfile &profile);
    std::optional<double> _rescue(const ProgressFacts &facts, bool moved);
    void _move_anchor(double position, double now);

    double _anchor_position = 0;
    double _anchor_time;
    double _buffering_since = 0;
    std::optional<double> _accurate_seek_target;
    double _accurate_seek_at = 0;
    bool _keyframe_seeks_only = false;
};

} // namespace orvalis
