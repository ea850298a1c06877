// The size of the pool behind the global queue and the serial queues, and
// the scheduling of the threads platform/dispatch starts.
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

// Whether the threads that platform/dispatch starts from now on (the pools',
// their monitors' and the clock's) run as batch threads (SCHED_BATCH), which
// never take a core from the thread that woke them: a program whose main
// thread hands them short work and soon sleeps itself (the desktop
// application) then wakes them onto a free core, or onto its own once it
// sleeps, instead of being taken off its core in the middle of its turn at
// every hand-over. Off unless the program turns it on, before the first use.
void setBatchHelperThreads(bool batch);

}  // namespace corvane::dispatch
