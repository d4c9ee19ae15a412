// Console control events: Ctrl+C stops pinging and offers another called party, or starts
// pinging again; Ctrl+Break is reported and passed on.
#pragma once

#include "platform/platform.h"

// The control thread: installs demoCtrlHandler, then only keeps itself alive. Returns 0, and
// only when the handler cannot be installed.
unsigned long DEMO_CALLBACK ThreadProFunc(void* lpParam);
// Runs on a thread of its own for each event. Nonzero: handled; zero: passed on, which for the
// system's default handling ends the process.
int DEMO_CALLBACK demoCtrlHandler(unsigned long dwCtrlType);
