/*
 * Turns a server address, user and server type into a started node, then sends login, ping and
 * peer-object requests through it. demoStart builds the settings strings and starts the node;
 * demoRun then processes its events, and the callbacks pass each one on together with the owning
 * client. Ping, add and delete take no name: they read the called party from the shared run state,
 * so they act on whichever one is set at that moment. These senders also accept a null client or
 * one without a node.
 */
#include "client.h"

#include <cstring>
#include <new>

#include "escape.h"
#include "routing.h"
#include "runstate.h"
#include "trace.h"

int CDEMOCPPNodeProc::OnReply(const char* lpszObj, unsigned uErrCode, const char* lpszData,
                              const char* lpszParam) {
    // The leading :: is needed: inside the class the plain name finds this four-argument member
    // and hides the routing function that also takes the client.
    return ::OnReply(m_pOwner, lpszObj, uErrCode, lpszData, lpszParam);
}

int CDEMOCPPNodeProc::OnExtRequest(const char* lpszObj, unsigned uMethod, const char* lpszData,
                                   unsigned uHandle, const char* lpszPeer) {
    return ::OnExtRequest(m_pOwner, lpszObj, uMethod, lpszData, uHandle, lpszPeer);
}

CKWCPPString demoSvrName(const char* lpszServerType) {
    CKWCPPString sType(lpszServerType);
    if (sType == "") return CKWCPPString();
    if (sType == "1") return CKWCPPString("kwTunnelSvr0");
    if (sType == "0") return CKWCPPString("kwConnectSvr");
    return sType;
}

namespace {

// The host is the address up to its last ':' (so "[::1]:7781" keeps its brackets), or the whole
// address when it has none. False when it does not fit the 127-character host field.
bool splitHost(const char* lpszAddress, char (&szHost)[kDemoMaxHost + 1]) {
    std::memset(szHost, 0, sizeof szHost);
    const char* lpszColon = std::strrchr(lpszAddress, ':');
    std::size_t uLength = lpszColon ? static_cast<std::size_t>(lpszColon - lpszAddress)
                                    : std::strlen(lpszAddress);
    if (uLength > static_cast<std::size_t>(kDemoMaxHost)) return false;
    std::memcpy(szHost, lpszAddress, uLength);
    return true;
}

// Undoes a demoStart that failed partway. The caller has not received the client yet, so there is
// nothing to retire, and the node is released without Stop because it never started.
void discard(CDEMOClient* pClient, IKWCPPNode* pNode) {
    pClient->m_pNode = nullptr;
    if (pNode) pNode->Release();
    delete pClient;
}

} // namespace

CDEMOClient* demoStart(const char* lpszAddress, const char* lpszUser, const char* lpszServerType) {
    if (!lpszAddress) lpszAddress = "";
    // With nothrow a failed allocation gives null, which the next line tests, instead of an
    // exception.
    CDEMOClient* pClient = new (std::nothrow) CDEMOClient();
    if (!pClient) return nullptr;
    IKWCPPNode* pNode = kwNewCPPNode();
    if (!pNode) {
        delete pClient;
        return nullptr;
    }
    pClient->m_sSvrName = demoSvrName(lpszServerType);
    if (pClient->m_sSvrName == "") {
        discard(pClient, pNode);
        return nullptr;
    }
    demoTrace("sServer name= %s \r\n", pClient->m_sSvrName.CStr());
    pClient->m_pNode = pNode;

    CKWCPPString sServer = "Name=" + demoEscapeSetting(pClient->m_sSvrName.CStr());
    sServer += ";Addr=";
    sServer += demoEscapeSetting(lpszAddress);
    sServer += ";Digest=1";

    char szHost[kDemoMaxHost + 1];
    if (!splitHost(lpszAddress, szHost)) {
        // Cutting the host would point the relay setting at some other machine; refuse instead.
        demoPrint("Server host too long (at most %d characters), the node is not started\n",
                  kDemoMaxHost);
        demoTrace("Server host too long (at most %d characters), the node is not started\n",
                  kDemoMaxHost);
        discard(pClient, pNode);
        return nullptr;
    }
    demoPrint("SvrIP: %s\n\n", szHost);

    CKWCPPString sRelay = "(Relay0){(Type){0}(Load){0}(Addr){" + demoEscapeMarkup(szHost);
    sRelay += ":443}}";

    pNode->ControlCfg = "Type=1;LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=1;Debug=1";
    pNode->NodeCfg = "Type=0;SKTBufSize2=512;P2PTryTime=1;Option=129";
    pNode->ClassCfg = "KW_CLASS_Data:4;";
    pNode->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
    pNode->ServerCfg = sServer;
    pNode->RelayCfg = sRelay;
    // The handler is a member of the client, so the client has to outlive the node's use of it.
    pNode->Handler = &pClient->m_NodeProc;

    if (pNode->Start(0) == 0) {
        discard(pClient, pNode);
        return nullptr;
    }
    pClient->m_sThisUser = lpszUser;
    kwLogExt(demoLogHook);
    return pClient;
}

void demoStop(CDEMOClient* pClient) {
    if (!pClient) return;
    // Retiring comes first because other threads may hold leases on this client. The node is then
    // stopped and released before the delete, as its handler lives inside the client.
    demoState().RetireClient(pClient);
    if (IKWCPPNode* pNode = pClient->m_pNode) {
        pNode->Stop();
        pNode->Release();
        pClient->m_pNode = nullptr;
    }
    delete pClient;
}

int demoRun(CDEMOClient* pClient) {
    if (!pClient || !pClient->m_pNode) return 0;
    return pClient->m_pNode->RunEvents(1);
}

void demoLogin(CDEMOClient* pClient, CKWCPPString sPassword) {
    if (!pClient || !pClient->m_pNode) return;
    // The body holds the password: it goes to the library and nowhere else (no trace, no print).
    CKWCPPString sBody = "(User){" + demoEscapeMarkup(pClient->m_sThisUser.CStr());
    sBody += "}(Pass){";
    sBody += demoEscapeMarkup(sPassword.CStr());
    sBody += "}(Param){}";
    pClient->m_pNode->ObjectRequest(pClient->m_sSvrName.CStr(), 32, sBody.CStr(), "demoLogin");
}

void demoPing(CDEMOClient* pClient) {
    // One copy of the name serves the request and both messages, so they agree even if Ctrl+C
    // changes the called party meanwhile.
    CKWCPPString sCallerd = demoState().Callerd();
    if (sCallerd == "") {
        demoPrint("demoPing return because m_sCallerd is null \n");
        return;
    }
    if (!pClient || !pClient->m_pNode) return;
    int r = pClient->m_pNode->ObjectRequest(sCallerd.CStr(), 50,
                                            "(Size){32}(Prio){2}(Timeout){3000}(Param){}",
                                            "demoPing");
    if (r > 0) {
        demoPrint("demoPing obj:%s ObjectRequest fail iErr=%d\n", sCallerd.CStr(), r);
        demoTrace("demoPing obj:%s ObjectRequest fail iErr =%d\n", sCallerd.CStr(), r);
    }
}

unsigned demoAddPeer(CDEMOClient* pClient) {
    CKWCPPString sCallerd = demoState().Callerd();
    if (sCallerd == "") return 0;
    if (!pClient || !pClient->m_pNode) return 0;
    unsigned r = pClient->m_pNode->AddObject(sCallerd.CStr(), "KW_CLASS_Peer", "", 0x10000);
    if (r) {
        demoPrint("Add %s obj suceess\n", sCallerd.CStr());
        demoTrace("Add %s obj suceess\n", sCallerd.CStr());
    } else {
        demoPrint("Add %s obj failed\n", sCallerd.CStr());
        demoTrace("Add %s obj failed\n", sCallerd.CStr());
    }
    return r;
}

// Works on the name currently set, so a change of called party must delete first, then set the new
// name, then add, as askForCalledParty does. Without a client it still returns 0.
int demoDelPeer(CDEMOClient* pClient) {
    CKWCPPString sCallerd = demoState().Callerd();
    if (sCallerd == "") return -1;
    if (pClient && pClient->m_pNode) pClient->m_pNode->DeleteObject(sCallerd.CStr());
    return 0;
}
