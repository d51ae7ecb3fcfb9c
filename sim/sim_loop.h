#pragma once
// The simulator's main loop: moves bytes between the pseudo-terminal and the
// reader model, paces what goes out and watches the other side come and go.

#include "sim/sim_options.h"

#include <csignal>

namespace tarvex::sim {

class PtyPeer;

// Runs until *stop becomes non-zero (checked whenever a signal interrupts the
// wait) or, with options.exit_on_close, until the other side has opened the
// terminal and closed it again. `wait_mask` is the signal mask to wait with;
// the caller blocks the stopping signals outside the wait so that none is
// missed. Returns 0.
int run_sim_loop(PtyPeer& pty, const SimOptions& options, const volatile std::sig_atomic_t* stop,
                 const sigset_t* wait_mask);

} // namespace tarvex::sim
