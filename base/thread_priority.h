#pragma once

namespace orvalis {

// Lowers the calling thread's priority for the rest of its life: work that
// runs for minutes in the background (a transfer at full speed) gives way
// to the window's frames whenever both want the processor, and still has
// all of it otherwise.  Best effort: a system that refuses leaves it as is.
void lower_thread_priority();

// Lower still, for work nobody waits on (a guide refresh): the thread runs
// only when a core is otherwise idle, or as above where that is refused.
void idle_thread_priority();

} // namespace orvalis
