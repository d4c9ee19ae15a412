#include "routing.h"

#include "client.h"
#include "escape.h"
#include "platform/platform.h"
#include "runstate.h"
#include "trace.h"

namespace {

struct ReplyLines {
    const char* lpszLogin;
    const char* lpszPing;
};

// Indexed by the reply code; codes above 12 print nothing in either route.
constexpr ReplyLines kReplyLines[] = {
    /*  0 */ {"OnReply: selfId Login success\r\n", nullptr},
    /*  1 */
    {"OnReply: selfId Login error is System error\r\n", "OnReply: ping error is System error\r\n"},
    /*  2 */ {"OnReply: selfId Login error is BadParam\r\n", "OnReply: ping error is BadParam\r\n"},
    /*  3 */ {"OnReply: selfId Login error is BadClass\r\n", "OnReply: ping error is BadClass\r\n"},
    /*  4 */
    {"OnReply: selfId Login error is BadMethod\r\n", "OnReply: ping error is BadMethod\r\n"},
    /*  5 */
    {"OnReply: selfId Login error is BadObject\r\n", "OnReply: ping error is BadObject\r\n"},
    /*  6 */
    {"OnReply: selfId Login error is BadStatus\r\n", "OnReply: ping error is BadStatus\r\n"},
    /*  7 */ {"OnReply: selfId Login error is BadFile\r\n", "OnReply: ping error is BadFile\r\n"},
    /*  8 */ {"OnReply: selfId Login error is BadUser\r\n", "OnReply: ping error is BadUser\r\n"},
    /*  9 */ {"OnReply: selfId Login error is BadPass\r\n", "OnReply: ping error is BadPass\r\n"},
    /* 10 */ {"OnReply: selfId Login error is NoLogin\r\n", "OnReply: ping error is NoLogin\r\n"},
    /* 11 */ {"OnReply: selfId Login error is Network\r\n", "OnReply: ping error is Network\r\n"},
    /* 12 */ {"OnReply: selfId Login error is Timeout\r\n", "OnReply: ping error is Timeout\r\n"},
};
constexpr unsigned kReplyCodes = sizeof kReplyLines / sizeof kReplyLines[0];

// Redirects followed and still running, on the event thread only (they nest).
int g_iRedirectDepth = 0;

const char* orEmpty(const char* lpszText) { return lpszText ? lpszText : ""; }

void printLine(const char* lpszLine) {
    if (lpszLine) demoPrint("%s", lpszLine);
}

int onLoginReply(CDEMOClient* pClient, const char* lpszObj, unsigned uErrCode, const char* lpszData,
                 const char* lpszParam) {
    CKWCPPString sParam(lpszParam);
    if (!(sParam == "demoLogin")) return 1;
    const char* lpszThisUser = pClient->m_sThisUser.CStr();
    // The reply's data carries what the server sent (a redirect's name and address).
    const CKWCPPString sShownData = demoEscapeTerminal(lpszData);
    demoPrint(
        " OnReply come in, lpszObj=%s, uErrCode=%u, lpszData=%s, lpszParam=%s. sThisUser=%s\n",
        lpszObj, uErrCode, sShownData.CStr(), lpszParam, lpszThisUser);
    demoTrace(
        " OnReply come in, lpszObj=%s, uErrCode=%u, lpszData=%s, lpszParam=%s. sThisUser=%s\n",
        lpszObj, uErrCode, sShownData.CStr(), lpszParam, lpszThisUser);
    if (uErrCode < kReplyCodes) printLine(kReplyLines[uErrCode].lpszLogin);
    IKWCPPNode* pNode = pClient->m_pNode;
    if (!pNode) return 0;

    CKWCPPString sRedirect = pNode->ReadValue(lpszData, "Param");
    if (sRedirect == "") {
        demoAddPeer(pClient);
        return 1;
    }
    int iStartPos = sRedirect.Find("Redirect", 0);
    if (iStartPos < 0) {
        demoTrace("iStartPos=%d\r\n", iStartPos);
        demoAddPeer(pClient);
        return 1;
    }
    CDEMORunState& state = demoState();
    state.m_sRedirectName = pNode->ReadValue(sRedirect.CStr(), "Redirect.SvrName");
    state.m_sRedirectAddr = pNode->ReadValue(sRedirect.CStr(), "Redirect.SvrAddr");
    const CKWCPPString sShownAddr = demoEscapeTerminal(state.m_sRedirectAddr.CStr());
    const CKWCPPString sShownName = demoEscapeTerminal(state.m_sRedirectName.CStr());
    demoTrace(" need Redirect and new ServerAddr=%s ,new ServerName =%s\r\n", sShownAddr.CStr(),
              sShownName.CStr());
    demoPrint(" need Redirect and new ServerAddr=%s ,new ServerName =%s\r\n", sShownAddr.CStr(),
              sShownName.CStr());
    if (state.m_sRedirectName == "" || state.m_sRedirectAddr == "") {
        demoAddPeer(pClient);
        return 1;
    }
    if (g_iRedirectDepth >= kDemoMaxRedirects) {
        demoPrint(" Redirect not followed: the login was already redirected %d times in a row\r\n",
                  g_iRedirectDepth);
        demoTrace(" Redirect not followed: the login was already redirected %d times in a row\r\n",
                  g_iRedirectDepth);
        demoAddPeer(pClient);
        return 1;
    }
    return demoRedirect(pClient);
}

int onPingReply(CDEMOClient* pClient, const CKWCPPString& sCallerd, unsigned uErrCode,
                const char* lpszData, const char* lpszParam) {
    if (uErrCode < kReplyCodes) printLine(kReplyLines[uErrCode].lpszPing);
    CKWCPPString sParam(lpszParam);
    if (!(sParam == "demoPing")) return 1;
    if (demoState().m_iPing.load() == 0) return 0;
    if (uErrCode != 0) {
        demoTrace("demoPing fail uErrCode=%u\r\n", uErrCode);
        demoSleep(1000);
        demoPing(pClient);
        return 1;
    }
    if (!pClient->m_pNode) return 0;
    CKWCPPString sRtt = pClient->m_pNode->ReadValue(lpszData, "RTT");
    demoTrace("Callerd =%s  Round trip time = %s ms\r\n", sCallerd.CStr(), sRtt.CStr());
    demoPrint("Callerd =%s   Round trip time = %s ms\r\n", sCallerd.CStr(), sRtt.CStr());
    demoSleep(1000);
    demoPing(pClient);
    return 1;
}

} // namespace

int OnReply(CDEMOClient* pClient, const char* lpszObj, unsigned uErrCode, const char* lpszData,
            const char* lpszParam) {
    if (!pClient) return 0;
    lpszObj = orEmpty(lpszObj);
    lpszData = orEmpty(lpszData);
    lpszParam = orEmpty(lpszParam);
    if (pClient->m_sSvrName == lpszObj)
        return onLoginReply(pClient, lpszObj, uErrCode, lpszData, lpszParam);
    CKWCPPString sCallerd = demoState().Callerd();
    if (sCallerd == lpszObj) return onPingReply(pClient, sCallerd, uErrCode, lpszData, lpszParam);
    return 1;
}

int OnExtRequest(CDEMOClient* pClient, const char* lpszObj, unsigned uMethod, const char* lpszData,
                 unsigned /*uHandle*/, const char* lpszPeer) {
    CKWCPPString sCallerd = demoState().Callerd();
    if (!(sCallerd == lpszObj) || uMethod != 0) return 0;
    if (!pClient || !pClient->m_pNode) return 0;
    CKWCPPString sAction = pClient->m_pNode->ReadValue(orEmpty(lpszData), "Action");
    demoTrace(" sAction=%s , m_sCallerd=%s \r\n", sAction.CStr(), sCallerd.CStr());
    if (sAction == "1" && sCallerd == lpszPeer) {
        demoPrint(" OnExtRequest:connect %s success,start PING\r\n", sCallerd.CStr());
        demoSleep(500);
        demoPing(pClient);
    }
    return 0;
}

int demoRedirect(CDEMOClient* pClient) {
    CDEMORunState& state = demoState();
    // The library allows all of this inside a handler of the node being released: that node's
    // RunEvents delivers nothing more and returns once this call has returned.
    demoStop(pClient);
    kwCPPClean();
    kwLogExt(demoLogHook);
    if (!kwCPPInitialize()) return 0;
    CDEMOClient* pNew = demoStart(state.m_sRedirectAddr.CStr(), state.m_sUser.CStr(),
                                  state.m_sRedirectName.CStr());
    state.SetClient(pNew);
    if (pNew) {
        demoLogin(pNew, CKWCPPString(state.m_sPass));
        ++g_iRedirectDepth;
        demoRun(pNew);
        --g_iRedirectDepth;
        // A redirect of the new client has torn it down already and left the slot empty; only a
        // client still in the slot is ours to tear down.
        demoStop(state.TakeClient());
    } else {
        kwCPPClean();
    }
    return 1;
}
