// kwnode_peer SERVER_ADDR USER [PASSWORD [PEER]]: a node in a process of its own that logs in
// (anonymously with an empty password) and answers pings until it is killed, so that tests can
// make a peer vanish without a Logout or a Bye. With PEER it also asks for that user and pings
// it as the console client does: the next ping a second after each reply, from inside the
// reply handler, and one half a second after each report of the path up.
#include "nodelib/kwDllNode.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

class Handler : public IKWCPPNodeProc {
public:
    virtual ~Handler() = default;
    IKWCPPNode* node = nullptr;
    std::string peer;

    int OnReply(const char* obj, unsigned code, const char*, const char* param) override {
        if (!peer.empty() && peer == obj) {
            pingAfter(std::chrono::seconds(1));
            return 0;
        }
        std::printf("reply %s %u %s\n", obj, code, param);
        std::fflush(stdout);
        return 0;
    }
    int OnExtRequest(const char* obj, unsigned method, const char* data, unsigned,
                     const char*) override {
        if (!peer.empty() && peer == obj && method == 0 &&
            std::string(data).rfind("(Action){1}", 0) == 0)
            pingAfter(std::chrono::milliseconds(500));
        return 0;
    }

private:
    void pingAfter(std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        node->ObjectRequest(peer.c_str(), 50, "(Size){32}(Prio){2}(Timeout){3000}(Param){}",
                            "ping");
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: kwnode_peer SERVER_ADDR USER [PASSWORD [PEER]]\n");
        return 2;
    }
    if (!kwCPPInitialize()) return 1;
    IKWCPPNode* node = kwNewCPPNode();
    if (!node) return 1;
    Handler handler;
    handler.node = node;
    node->ControlCfg = "LogLevel0=1";
    node->ServerCfg = ("Name=kwConnectSvr;Addr=" + std::string(argv[1]) + ";Digest=1").c_str();
    node->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
    node->NodeCfg = "P2PTryTime=1";
    node->Handler = &handler;
    if (!node->Start(0)) return 1;
    const std::string password = argc >= 4 ? argv[3] : "";
    std::string body = "(User){" + std::string(argv[2]) + "}(Pass){" + password + "}(Param){}";
    node->ObjectRequest("kwConnectSvr", 32, body.c_str(), "login");
    if (argc == 5) {
        handler.peer = argv[4];
        node->AddObject(argv[4], "KW_CLASS_Peer", "", 0x10000);
    }
    node->RunEvents(1);
    node->Release();
    kwCPPClean();
    return 0;
}
