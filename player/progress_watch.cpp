/*
 * Judges from reported positions whether playback has frozen, starved or lost a seek. It compares
 * each position with an anchor, the last position that counted as movement and the time from which
 * standing still is measured. restart and seeked set the anchor anew, and observe sends a running
 * position through the buffering path or through seek rescue and then the stall check. Times
 * passed to all of them must come from one clock.
 */
#include "player/progress_watch.h"

#include <algorithm>
#include <utility>

namespace orvalis {

void ProgressWatch::restart(double now)
{
    _move_anchor(0, now);
    _buffering_since = 0;
    _accurate_seek_target.reset();
    _accurate_seek_at = 0;
    _keyframe_seeks_only = false;
}

void ProgressWatch::seeked(double target, bool accurate, double now)
{
    _move_anchor(target, now);
    _accurate_seek_target = accurate ? std::optional<double>(target) : std::nullopt;
    _accurate_seek_at = now;
}

void ProgressWatch::buffering_changed(bool active, double now)
{
    if (active) {
        // Repeated active reports keep the first start time, so the wait covers the whole phase; 0
        // means no phase is under way.
        if (_buffering_since == 0)
            _buffering_since = now;
        return;
    }
    _buffering_since = 0;
    _anchor_time = now;
}

ProgressDecision ProgressWatch::observe(ProgressFacts facts, const BufferProfile &profile)
{
    facts.position = std::max(facts.position, 0.0);
    const double position = facts.position;
    if (!facts.running) {
        // Paused or starting time never counts as a stall.
        _move_anchor(position, facts.now);
        // Holds back the rescue clock, so a pause is not taken for a failed seek.
        _accurate_seek_at = facts.now;
        return {};
    }
    // With the anchor at 10, 10.25 and 9.4 count as movement; 10.2 does not and leaves the anchor,
    // so slow steps add up.
    const bool advanced = position >= _anchor_position + 0.25;
    const bool jumped_back = position + 0.5 < _anchor_position;
    const bool moved = advanced || jumped_back;
    if (facts.buffering)
        return _while_buffering(facts, moved, profile);
    if (const auto target = _rescue(facts, moved))
        return {.rescue_seek = target};
    if (moved) {
        _move_anchor(position, facts.now);
        return {.clear_stall = true, .progressed = true};
    }
    const double stalled = facts.now - _anchor_time;
    if (stalled < profile.stall_warning_seconds)
        return {};
    return {.stalled_for = stalled, .recover_stall = stalled >= profile.stall_recovery_seconds};
}

ProgressDecision ProgressWatch::_while_buffering(const ProgressFacts &facts, bool moved,
                                                 const BufferProfile &profile)
{
    _accurate_seek_at = facts.now;
    if (moved) {
        _move_anchor(facts.position, facts.now);
        return {.clear_stall = true};
    }
    ProgressDecision decision;
    const double frozen = facts.now - _anchor_time;
    // On demand, buffering pauses the picture on purpose: only live shows it.
    if (facts.live && frozen >= profile.stall_warning_seconds)
        decision.stalled_for = frozen;
    const double waiting = _buffering_since > 0 ? facts.now - _buffering_since : 0.0;
    // Both times must be long: a picture that moved recently is not starved, however old the
    // phase.
    if (waiting >= profile.buffer_recovery_seconds && frozen >= profile.stall_recovery_seconds)
        decision.starved_for = waiting;
    return decision;
}

std::optional<double> ProgressWatch::_rescue(const ProgressFacts &facts, bool moved)
{
    if (!_accurate_seek_target)
        return std::nullopt;
    if (moved || facts.now - _accurate_seek_at < SEEK_RESCUE_SECONDS) {
        if (moved)
            _accurate_seek_target.reset();
        return std::nullopt;
    }
    _keyframe_seeks_only = true;
    // Clearing the target lets each accurate seek be rescued only once.
    return std::exchange(_accurate_seek_target, std::nullopt);
}

void ProgressWatch::_move_anchor(double position, double now)
{
    _anchor_position = position;
    _anchor_time = now;
}

} // namespace orvalis
