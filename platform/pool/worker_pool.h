// The worker pool's passes. A pass cuts [0, n) into chunks; the calling thread and the
// pool's participants (oneTBB tasks that stay awake for a short while after a pass, looking
// for the next one) take the chunks, and the caller returns once every chunk is done. A
// caller never waits for idle participants, only for the chunks they took, so a run of
// passes with short stretches of work between them finds its threads awake instead of
// waking them one after the other for every pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane::pool {

using ChunkBody = void (*)(void* context, std::size_t begin, std::size_t end);

// How many threads a pass may use right now: the arena's, under any global limit.
int concurrency();

// Tells the processor this thread is spinning on a value another thread will change (the
// pool's waits and the kernel runner's phases spin so).
void cpu_relax();

// Runs body over [0, n), split recursively in halves down to chunks of at most `grain`
// items, and returns when every chunk is done. A pass started from inside a chunk runs its
// chunks in order on its own thread.
void run_pass(std::size_t n, std::size_t grain, void* context, ChunkBody body);

// run_pass in two halves, for a caller with work of its own to do while the pool's other
// threads start on the chunks: begin_pass publishes the pass and returns at once (false,
// with nothing started, when the pass would not go to the pool: one thread, one chunk,
// inside a chunk, or the pool busy with another thread's pass); finish_pass then takes the
// chunks still left, the caller's own run first, and returns when every chunk is done.
// Passes this thread starts in between run in order on it.
bool begin_pass(std::size_t n, std::size_t grain, void* context, ChunkBody body);
void finish_pass();

// A region: body over [0, n) one item per chunk, for chunks that share one piece of work
// and each return once they see it done (the participants of a run of kernel phases). The
// caller runs item 0 itself (no other thread takes it), then what no other thread took, and
// returns without waiting for chunks other threads still run: those only have to notice the
// end, and one whose thread the system took off its core would hold the caller until it
// gets a core back. So a body must touch nothing that its caller frees or reuses on return,
// and must tell by itself whether the work it joins is still the one it was started for.
// False, with nothing started, when it would not go to the pool (see begin_pass);
// begin_region starts one that finish_pass ends, item 0 then running in finish_pass.
bool run_region(std::size_t n, void* context, ChunkBody body);
bool begin_region(std::size_t n, void* context, ChunkBody body);

// Side work: one piece of serial work that one participant runs while the caller goes on
// with passes of its own (their chunks then taken by the other threads), for work on one
// thread that reads and writes nothing the caller's passes do. begin_side_work posts it and
// returns at once (false, with nothing posted, when it would not go beside: one thread,
// inside a chunk, or another caller's side work still open); finish_side_work returns once
// it is done, and runs it on the calling thread when no participant has taken it yet. Passes
// the side work starts run in order on its thread. One side work at a time.
using SideBody = void (*)(void* context);
bool begin_side_work(void* context, SideBody body);
void finish_side_work();
// Whether side work is posted or running: its thread (or the one about to take it) joins
// no pass until it is done.
bool side_work_open();

// Holds the participants awake between passes, however long the work on one thread between
// them takes, until every hold is released; they then leave after the usual idle spell. For
// a caller whose run of passes has serial stretches longer than that spell (milliseconds of
// work on one thread at large sizes): a participant that left must be started again by the
// next pass, and one started from sleep joins it hundreds of microseconds late, where one
// held awake joins within microseconds. Held participants spin and yield their cores, so a
// hold should span a run of passes that goes on at once, never a wait for something outside.
void hold_threads();
void release_threads();

// Participants enqueued and not yet left: held ones stay counted however little of a core
// a loaded machine gives them, so this, not their CPU time, tells whether a hold kept them.
uint32_t participants_awake();

}  // namespace sorvane::pool
