#pragma once

// SIGINT and SIGTERM stop the service, and only the main thread ever takes them. A thread the
// kernel picks for a signal would run the signal set's handler wherever it stands, and once the
// signal set is gone (its end puts back the default action) a second stop would end the process
// with status 143 while it is still ending. So main holds them pending first thing, every thread
// started later inherits that and never takes one, and main lets them through only while it
// waits for the I/O threads, when the signal set can take them; once those have ended it holds
// them again for the rest of the exit, so that a later stop changes nothing.
void HoldStopSignals();
void AcceptStopSignals();
