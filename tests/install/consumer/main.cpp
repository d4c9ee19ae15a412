// A program outside the tree: it sees only the installed header and library.
#include <kwDllNode.h>

#include <cstdio>

int main() {
    unsigned ready = kwCPPInitialize();
    std::printf("kwCPPInitialize %u\n", ready);
    std::printf("escaped %s\n", kwEscapeMarkup("a(b){c}\\d").CStr());
    IKWCPPNode* node = ready ? kwNewCPPNode() : nullptr;
    std::printf("node %s\n", node ? "made" : "missing");
    if (node) {
        CKWCPPString body = "(Name){" + kwEscapeMarkup("x}(y") + "}";
        std::printf("read back %s\n", node->ReadValue(body.CStr(), "Name").CStr());
        std::printf("ping method %d, peer flag %#x, timeout code %d\n", KW_METHOD_PING,
                    KW_FLAG_PEER, KW_RESULT_TIMEOUT);
        node->Release();
    }
    kwCPPClean();
    return ready && node ? 0 : 1;
}
