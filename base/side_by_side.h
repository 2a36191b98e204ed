// Work shared out over the machine's cores for the few jobs large enough to
// gain from it (reading and writing a catalogue, searching it).
#pragma once

#include <cstddef>
#include <functional>

namespace orvalis {

// How many threads share work of this size (records, bytes): one below
// `parallel_from`, otherwise one per core, at most four.
size_t workers_for(size_t size, size_t parallel_from);

// Runs `task(w)` for each `w` below `count`, the first on this thread and
// the others on threads of their own (here, when none is to be had).  Once
// all have ended, an exception a task threw (memory exhausted) is taken to
// the caller.
void run_side_by_side(size_t count, const std::function<void(size_t)> &task);

} // namespace orvalis
