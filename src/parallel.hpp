// Independent parts of one computation, run on several threads with the
// calling thread among them. Internal, included by the sources alone.
#pragma once

#include <cstddef>
#include <functional>

namespace sondrel {

// Called between parts and between stretches of a part; an exception it
// throws stops the work.
using Checkpoint = std::function<void()>;

// Does work(part, worker, checkpoint) for each part from 0 to parts - 1, on
// at most `threads` threads (none more than parts): the calling thread as
// worker 0, with `checkpoint`, and the others as workers 1 onwards, whose
// checkpoint throws once any worker has thrown. Each worker takes the next
// part that none has taken, and its checkpoint is called before each part.
// Once every thread has stopped, rethrows the first exception a worker threw,
// if any; the parts not begun by then are never done. Fewer threads run when
// the system cannot start more.
void run_parts(std::size_t parts, std::size_t threads, const Checkpoint& checkpoint,
               const std::function<void(std::size_t, std::size_t, const Checkpoint&)>& work);

}  // namespace sondrel
