#pragma once

// SIGINT and SIGTERM stop the service. Until its signal set exists, either would end the
// process by its default action (status -15 for a stop that is no failure), so main holds them
// pending first thing (threads started meanwhile inherit the mask), and RunConsole lets them
// through once the signal set can take them.
void HoldStopSignals();
void AcceptStopSignals();
