#pragma once

namespace orvalis {

// Hands the memory the allocator keeps free back to the system.  After a
// large list is replaced, its pages stay with the process (the allocator
// keeps them for the next request, and worker threads' arenas keep theirs
// until asked); a moment of rest is the time to ask.  Costs a few
// milliseconds on a large heap; a no-op where the allocator has no such call.
void return_free_memory();
// The same on a thread of its own, so that the caller does not wait; a call
// while one is under way does nothing.  The thread holds no object of the
// program, and is not waited for at exit.
void return_free_memory_in_background();

} // namespace orvalis
