#pragma once

namespace orvalis {

// Called once at start, before the program's threads: makes the allocator
// hand back a freed block of 128 KiB or more at once, and trim any arena,
// the worker threads' included, whose free top passes 1 MiB.  By default
// glibc raises both limits as large blocks come and go (a 4 MiB list freed
// lets every worker's arena keep 8 MiB free at its top, which its trim
// never returns), and the covers' six workers alone then kept 50-60 MiB.
inline constexpr int MMAP_THRESHOLD_BYTES = 128 * 1024;
inline constexpr int TRIM_THRESHOLD_BYTES = 1024 * 1024;
void limit_kept_free_memory();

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
