// The smallest complete program on kwDllNode.h alone: it logs in to a connect server, connects
// to a user and pings that user three times, printing each round-trip time.
//   ping_three HOST:PORT USER PEER [PASSWORD]
// Without a password the login is anonymous, which the server must allow. Exit status 0 after
// three replies, 1 when the login failed or no three replies came within 30 s.
#include <kwDllNode.h>

#include <cstdio>

namespace {

const char* const kServer = "kwConnectSvr"; // the server object's name, as kwserver serves it

class PingThree : public IKWCPPNodeProc {
public:
    PingThree(IKWCPPNode* node, const char* peer) : m_node(node), m_peer(peer) {}

    int OnReply(const char* lpszObj, unsigned uErrCode, const char* lpszData,
                const char* /*lpszParam*/) override {
        if (CKWCPPString(lpszObj) == kServer) { // the login's reply
            if (uErrCode != KW_RESULT_SUCCESS) {
                std::printf("login failed with code %u\n", uErrCode);
                m_done = true;
            } else {
                std::printf("logged in; connecting to %s\n", m_peer);
                m_node->AddObject(m_peer, KW_CLASS_PEER, "", KW_FLAG_PEER);
            }
            return 0;
        }
        if (uErrCode != KW_RESULT_SUCCESS) {
            std::printf("ping failed with code %u\n", uErrCode);
        } else {
            std::printf("reply from %s: %s ms\n", m_peer,
                        m_node->ReadValue(lpszData, "RTT").CStr());
            ++m_replies;
        }
        if (m_replies < 3) {
            ping();
        } else {
            m_done = true;
        }
        return 0;
    }

    int OnExtRequest(const char* /*lpszObj*/, unsigned /*uMethod*/, const char* lpszData,
                     unsigned /*uHandle*/, const char* /*lpszPeer*/) override {
        // A path to the peer came up (Action 1) or went down (Action 0).
        if (m_node->ReadValue(lpszData, "Action") == "1" && !m_pinging) {
            std::printf("path to %s up: %s\n", m_peer, m_node->ReadValue(lpszData, "Path").CStr());
            m_pinging = true;
            ping();
        }
        return 0;
    }

    bool done() const { return m_done; }
    int replies() const { return m_replies; }

private:
    void ping() {
        // Every element of the body is optional; this asks for 64 bytes and a 2 s timeout.
        if (m_node->ObjectRequest(m_peer, KW_METHOD_PING, "(Size){64}(Timeout){2000}", "") != 0)
            m_done = true;
    }

    IKWCPPNode* m_node;
    const char* m_peer;
    bool m_pinging = false;
    bool m_done = false;
    int m_replies = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: ping_three HOST:PORT USER PEER [PASSWORD]\n");
        return 2;
    }
    if (!kwCPPInitialize()) return 1;
    IKWCPPNode* node = kwNewCPPNode();
    if (!node) return 1;
    PingThree handler(node, argv[3]);
    node->Handler = &handler;
    node->ServerCfg = CKWCPPString("Name=") + kServer + ";Addr=" + argv[1];
    // An empty LocalCfg: an ephemeral UDP port. A server on loopback means peers on this host.
    if (!node->Start(0)) return 1;

    CKWCPPString login = "(User){" + kwEscapeMarkup(argv[2]) + "}(Pass){" +
                         kwEscapeMarkup(argc == 5 ? argv[4] : "") + "}(Param){}";
    int status = 1;
    if (node->ObjectRequest(kServer, KW_METHOD_LOGIN, login.CStr(), "") == 0) {
        // The handler runs inside RunEvents on this thread; 300 times 100 ms is the deadline.
        for (int i = 0; i < 300 && !handler.done(); ++i) node->RunEvents(100);
        status = handler.replies() == 3 ? 0 : 1;
    }
    node->Release();
    kwCPPClean();
    return status;
}
