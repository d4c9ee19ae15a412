#include "ctrl.h"

#include <cstring>

#include "client.h"
#include "console.h"
#include "readline.h"
#include "runstate.h"
#include "trace.h"

namespace {

constexpr std::size_t kCalledPartyField = 128;

void printNoClient() { demoPrint("No client is running.\n"); }

// Pinging was on and is now off: ask for another called party. No lease is held while the
// console is read, since the client may be torn down meanwhile (a redirect, the entry's end).
int askForCalledParty() {
    demoPrint("\nSTOP PING Or If you want to test other accounts, please enter below\n");
    char szCallerd[kCalledPartyField];
    std::memset(szCallerd, 0, sizeof szCallerd);
    demoReadLine(szCallerd, sizeof szCallerd);
    if (szCallerd[0] == '\0') return 1;

    CDEMOClientLease lease = demoState().LeaseClient();
    if (!lease) {
        printNoClient();
        return 1;
    }
    demoDelPeer(lease.Get());
    demoState().SetCallerd(szCallerd);
    demoAddPeer(lease.Get());
    demoState().m_iPing.store(1);
    return 1;
}

int onCtrlC() {
    CDEMOClientLease lease = demoState().LeaseClient();
    if (!lease) {
        // During the entry's final wait or after a redirect whose new client did not start:
        // nothing to switch, and nothing here may touch a torn-down client.
        printNoClient();
        return 1;
    }
    // One exchange decides between the two branches, so two Ctrl+C in quick succession never
    // both take the prompt.
    std::int32_t iExpected = 1;
    if (demoState().m_iPing.compare_exchange_strong(iExpected, 0)) {
        lease.Reset();
        return askForCalledParty();
    }
    demoState().m_iPing.store(1);
    demoPrint("\nSTART PING\n");
    demoPing(lease.Get());
    return 1;
}

} // namespace

unsigned long DEMO_CALLBACK ThreadProFunc(void* /*lpParam*/) {
    demoTrace("ThreadProFunc: second Thread start\r\n");
    if (!demoSetCtrlHandler(demoCtrlHandler)) return 0;
    for (;;) demoSleep(1000);
}

int DEMO_CALLBACK demoCtrlHandler(unsigned long dwCtrlType) {
    switch (dwCtrlType) {
    case DEMO_CTRL_C_EVENT: return onCtrlC();
    case DEMO_CTRL_BREAK_EVENT: demoPrint("ctrl-break event\n\n"); return 0;
    default: return 0;
    }
}
