// kwnode_peer SERVER_ADDR USER [PASSWORD]: a node in a process of its own that logs in
// (anonymously without a password) and answers pings until it is killed, so that tests can make
// a peer vanish without a Logout or a Bye.
#include "nodelib/kwDllNode.h"

#include <cstdio>
#include <string>

namespace {

class Quiet : public IKWCPPNodeProc {
public:
    virtual ~Quiet() = default;
    int OnReply(const char* obj, unsigned code, const char*, const char* param) override {
        std::printf("reply %s %u %s\n", obj, code, param);
        std::fflush(stdout);
        return 0;
    }
    int OnExtRequest(const char*, unsigned, const char*, unsigned, const char*) override {
        return 0;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: kwnode_peer SERVER_ADDR USER [PASSWORD]\n");
        return 2;
    }
    if (!kwCPPInitialize()) return 1;
    IKWCPPNode* node = kwNewCPPNode();
    if (!node) return 1;
    Quiet handler;
    node->ControlCfg = "LogLevel0=1";
    node->ServerCfg = ("Name=kwConnectSvr;Addr=" + std::string(argv[1]) + ";Digest=1").c_str();
    node->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
    node->NodeCfg = "P2PTryTime=1";
    node->Handler = &handler;
    if (!node->Start(0)) return 1;
    const std::string password = argc == 4 ? argv[3] : "";
    std::string body = "(User){" + std::string(argv[2]) + "}(Pass){" + password + "}(Param){}";
    node->ObjectRequest("kwConnectSvr", 32, body.c_str(), "login");
    node->RunEvents(1);
    node->Release();
    kwCPPClean();
    return 0;
}
