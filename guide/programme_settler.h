#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvalis {

// A programme without a stop, and with no later programme on its channel,
// lasts this long when the guide gives no length either.
inline constexpr int64_t OPEN_END_SECONDS = 3600;
// Programmes that ended longer ago than this are dropped.
inline constexpr int64_t KEEP_ENDED_SECONDS = 86400;

// The times of one stored programme, as the guide gave them.
struct SettleRow {
    int64_t start = 0;
    int64_t seq = 0;             // order in the guide
    std::optional<int64_t> stop; // none: the guide gave no stop
    int64_t length = 0;          // the guide's length in seconds, 0 when none
};

// What becomes of a row: dropped, or kept with a stop worked out for it.
// Rows kept with the stop they came with get no decision.
struct SettleDecision {
    int64_t start = 0;
    int64_t seq = 0;
    bool drop = false;
    int64_t stop = 0; // the new stop of a kept row
};

// The timeline rules, applied to one channel's programmes in the order of
// their start (then of the guide):
// - one that ended before `cutoff` is dropped;
// - one that starts before the end of the last one kept (the same start
//   included) is dropped: of overlapping programmes the first to start wins;
// - one without a stop ends where the next later start on the channel is,
//   else after its length, else after OPEN_END_SECONDS.
// Memory stays constant whatever the number of rows.
class ProgrammeSettler
{
  public:
    explicit ProgrammeSettler(int64_t cutoff) : _cutoff(cutoff) {}

    void push(const SettleRow &row, std::vector<SettleDecision> &out);
    // The end of the channel's rows; the settler is ready for the next one.
    void finish(std::vector<SettleDecision> &out);

  private:
    void resolve(int64_t stop, std::vector<SettleDecision> &out);

    int64_t _cutoff;
    std::optional<SettleRow> _waiting; // kept, without a stop yet
    std::optional<int64_t> _kept_stop; // the end of the last row kept
};

} // namespace orvalis
