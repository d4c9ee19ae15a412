// The client: one presence on one server. It owns one node of the library, configures and
// starts it, and sends the three requests the demo uses: login, ping and the peer object.
#pragma once

#include "nodelib/kwDllNode.h"

class CDEMOClient;

// The handler the node calls back; it hands every event, with its client, to the routing.
class CDEMOCPPNodeProc final : public IKWCPPNodeProc {
public:
    int OnReply(const char* lpszObj, unsigned uErrCode, const char* lpszData,
                const char* lpszParam) override;
    int OnExtRequest(const char* lpszObj, unsigned uMethod, const char* lpszData, unsigned uHandle,
                     const char* lpszPeer) override;

    CDEMOClient* m_pOwner = nullptr;
};

class CDEMOClient {
public:
    CDEMOClient() { m_NodeProc.m_pOwner = this; }
    CDEMOClient(const CDEMOClient&) = delete;
    CDEMOClient& operator=(const CDEMOClient&) = delete;

    CKWCPPString m_sSvrName;
    CKWCPPString m_sThisUser;
    IKWCPPNode* m_pNode = nullptr;
    CDEMOCPPNodeProc m_NodeProc;
    // Leases held by other threads (runstate.h); guarded by the run state's mutex.
    int m_iLeases = 0;
};

// The longest host (the address before its last ':') that the relay setting takes.
constexpr int kDemoMaxHost = 127;

// "" -> "", "1" -> kwTunnelSvr0, "0" -> kwConnectSvr, anything else unchanged.
CKWCPPString demoSvrName(const char* lpszServerType);
// A new client with a started node, or null; nothing is left behind on failure. Main thread.
CDEMOClient* demoStart(const char* lpszAddress, const char* lpszUser, const char* lpszServerType);
// Retires the client (runstate.h), stops and releases its node and destroys it; null is a no-op.
void demoStop(CDEMOClient* pClient);
// Processes the node's events on this thread until the node stops; 0 without a node.
int demoRun(CDEMOClient* pClient);
// Sends the login request; the outcome arrives in OnReply. The password is used only here.
void demoLogin(CDEMOClient* pClient, CKWCPPString sPassword);
// Sends one ping to the called party; the reply arrives in OnReply.
void demoPing(CDEMOClient* pClient);
// Creates the called party's peer object; 0 when there is no called party or it fails.
unsigned demoAddPeer(CDEMOClient* pClient);
// Deletes the called party's peer object; -1 when there is no called party.
int demoDelPeer(CDEMOClient* pClient);
