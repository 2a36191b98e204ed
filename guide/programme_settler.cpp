/*
 * Settles a channel in one pass, holding back at most one row: an open-ended one waits in
 * `_waiting` until a later start, or `finish`, gives its stop. Rows must arrive by ascending
 * start.
 */
#include "guide/programme_settler.h"

namespace orvalis {

void ProgrammeSettler::resolve(int64_t stop, std::vector<SettleDecision> &out)
{
    SettleDecision decision{_waiting->start, _waiting->seq, stop < _cutoff, stop};
    if (!decision.drop)
        _kept_stop = stop;
    out.push_back(decision);
    _waiting.reset();
}

void ProgrammeSettler::push(const SettleRow &row, std::vector<SettleDecision> &out)
{
    if (_waiting) {
        if (row.start == _waiting->start) {
            out.push_back({row.start, row.seq, true, 0});
            return;
        }
        // Ends the waiting row exactly where this one starts, so this one still passes the overlap
        // test: 100 waits, 160 arrives, and 160 < 160 is false.
        resolve(row.start, out);
    }
    // An old row still ended the one before it, above.
    if (row.stop && *row.stop < _cutoff) {
        out.push_back({row.start, row.seq, true, 0});
        return;
    }
    if (_kept_stop && row.start < *_kept_stop) {
        out.push_back({row.start, row.seq, true, 0});
        return;
    }
    if (row.stop)
        _kept_stop = *row.stop;
    else
        _waiting = row;
}

void ProgrammeSettler::finish(std::vector<SettleDecision> &out)
{
    if (_waiting)
        resolve(_waiting->start + (_waiting->length > 0 ? _waiting->length : OPEN_END_SECONDS),
                out);
    _kept_stop.reset();
}

} // namespace orvalis
