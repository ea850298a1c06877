// The size of the pool behind the global queue and the serial queues.
#pragma once

namespace corvane::dispatch {

// How many threads run the pool (the global queue and the serial queues)
// while it is calm: two unless the program asks otherwise, which it may do at
// any time (best before the pool's first use). More threads come while work
// waits, whatever this says. A program whose pool work is rare and short (the
// desktop application's samples) takes one: a thread that hands on work
// while another sleeps in the pool's event wait wakes that one for nothing,
// where the only thread picks the work up itself when it is done.
void setCalmPoolThreads(unsigned threads);

}  // namespace corvane::dispatch
