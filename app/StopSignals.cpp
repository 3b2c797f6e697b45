/*
 * Blocks or unblocks SIGINT and SIGTERM for the calling thread only; threads it starts afterwards
 * inherit that mask.
 */
#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace {

void MaskStopSignals(int how) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(how, &stop, nullptr);
}

}  // namespace

void HoldStopSignals() { MaskStopSignals(SIG_BLOCK); }

void AcceptStopSignals() { MaskStopSignals(SIG_UNBLOCK); }
