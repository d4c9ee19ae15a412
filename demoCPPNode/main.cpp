// demoCPPNode: asks for a server, a user, a password and a called party, logs in, and pings the
// called party once a second once the library reports it connected.
#include <cstring>

#include "client.h"
#include "console.h"
#include "ctrl.h"
#include "platform/platform.h"
#include "readline.h"
#include "runstate.h"
#include "trace.h"

namespace {

// kwserver's default port on this host; any other server is typed at the prompt.
constexpr const char* kDefaultServerAddress = "127.0.0.1:7781";

struct CDEMOSettings {
    char szServerType[64];
    char szServerAddress[128];
    char szUser[128];
    char szPassword[128];
    char szCallerd[128];
};

void readSettings(CDEMOSettings& settings) {
    demoPrint(" Input the velmorra Server type : \r\n");
    demoPrint(
        "(prompt: 0 is kwConnectSvr,1 is kwTunnelSvr0,0 is default,input realSvrName if need)\r\n");
    demoReadLine(settings.szServerType, sizeof settings.szServerType);
    if (!settings.szServerType[0]) std::strcpy(settings.szServerType, "0");

    demoPrint("\r\n Input the server address:\r\n");
    demoPrint("(prompt: default is %s )\r\n", kDefaultServerAddress);
    demoReadLine(settings.szServerAddress, sizeof settings.szServerAddress);
    if (!settings.szServerAddress[0]) std::strcpy(settings.szServerAddress, kDefaultServerAddress);

    demoPrint("\r\n Input the Full user name:\r\n");
    demoPrint("(prompt: _LSN_123 is default)\r\n");
    demoReadLine(settings.szUser, sizeof settings.szUser);
    if (!settings.szUser[0]) std::strcpy(settings.szUser, "_LSN_123");

    demoPrint("\r\n Input the user password:\r\n");
    demoPrint("(prompt: If you don't need a password, just enter)\r\n");
    demoReadLine(settings.szPassword, sizeof settings.szPassword, false);

    demoPrint("\r\n Input called party user:\r\n");
    demoPrint("(prompt: The called party directly enters the Enter key. )\r\n");
    demoReadLine(settings.szCallerd, sizeof settings.szCallerd);
    demoPrint("\r\n");
}

// Waits for the Enter key; at end of input it ends at once.
void waitForEnter() {
    char szLine[2];
    demoReadConsoleLine(szLine, sizeof szLine, true);
}

} // namespace

// The whole program; main() only calls it, so the unit tests can run it against a fake library.
int demoEntry() {
    demoLayoutConsole();
    CDEMOSettings settings;
    std::memset(&settings, 0, sizeof settings);
    readSettings(settings);

    kwLogExt(demoLogHook);
    if (!kwCPPInitialize()) {
        demoWipe(settings.szPassword, sizeof settings.szPassword);
        return 0;
    }
    CDEMORunState& state = demoState();
    state.SetCallerd(settings.szCallerd);
    state.m_sUser = "";
    state.m_sUser += settings.szUser;
    state.m_sPass = "";
    state.m_sPass += settings.szPassword;
    demoWipe(settings.szPassword, sizeof settings.szPassword);

    CDEMOClient* pClient = demoStart(settings.szServerAddress, settings.szUser,
                                     settings.szServerType);
    state.SetClient(pClient);
    if (pClient) {
        demoLogin(pClient, CKWCPPString(state.m_sPass));
        demoCreateThread(ThreadProFunc, nullptr);
        demoRun(pClient);
        // After a redirect the slot holds no client (the redirect tore down the clients it
        // started); only what is still there is torn down here.
        demoStop(state.TakeClient());
    }
    kwCPPClean();
    waitForEnter();
    return 0;
}

#ifndef DEMO_ENTRY_NO_MAIN
int main() { return demoEntry(); }
#endif
