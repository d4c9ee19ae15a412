// A program on kwDllNode.dll built by another toolchain than the DLL: clang in the MSVC target
// (i686-pc-windows-msvc) with lld-link and kwDllNode.lib, against the MinGW-built DLL. Debian has
// no MSVC C runtime, so the program uses none: kernel32 for its output and its end, the DLL for
// everything else. It checks CKWCPPString's inline code, ReadValue and kwEscapeMarkup, then
// logs in to KW_SERVER (host:port) as KW_USER, connects to KW_PEER and pings it, so that the
// DLL calls the program's handler through its table of virtual calls and the program calls the
// node's. Prints "msvc consumer: ..." lines; exit status 0 when every step passed.
#include "kwDllNode.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name,
                                                                      char* buffer,
                                                                      unsigned long size);
// The compiler's own references, which a C runtime would otherwise provide.
int _fltused = 0;
int __cdecl _purecall() {
    ExitProcess(70);
    return 0;
}
}

namespace {

const unsigned long kStdOutput = static_cast<unsigned long>(-11);

void say(const CKWCPPString& text) {
    CKWCPPString line = "msvc consumer: " + text + "\n";
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStdOutput), line.CStr(), static_cast<unsigned long>(line.Length()),
              &written, 0);
}

void fail(const char* what) {
    say(CKWCPPString("FAILED ") + what);
    ExitProcess(1);
}

CKWCPPString env(const char* name) {
    char buffer[256];
    unsigned long n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) fail(name);
    return CKWCPPString(buffer);
}

CKWCPPString number(unsigned value) {
    char digits[12];
    int i = 11;
    digits[i] = 0;
    do {
        digits[--i] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return CKWCPPString(digits + i);
}

class Handler : public IKWCPPNodeProc {
public:
    IKWCPPNode* m_pNode;
    CKWCPPString m_sPeer;
    CKWCPPString m_sRtt;
    unsigned m_uLogin;
    unsigned m_uPing;
    int m_iDone;

    Handler() : m_pNode(0), m_uLogin(99), m_uPing(99), m_iDone(0) {}

    int OnReply(const char* lpszObj, unsigned uErrCode, const char* lpszData,
                const char* lpszParam) override {
        CKWCPPString param(lpszParam);
        if (param == "login") {
            m_uLogin = uErrCode;
            if (uErrCode != 0 ||
                !m_pNode->AddObject(m_sPeer.CStr(), KW_CLASS_PEER, "", KW_FLAG_PEER))
                m_iDone = 1;
        } else if (param == "ping" && m_sPeer == lpszObj) {
            m_uPing = uErrCode;
            m_sRtt = m_pNode->ReadValue(lpszData, "RTT");
            m_iDone = 1;
        }
        return 0;
    }

    int OnExtRequest(const char* lpszObj, unsigned uMethod, const char* lpszData, unsigned uHandle,
                     const char* lpszPeer) override {
        if (uMethod == 0 && uHandle == 0 && m_sPeer == lpszPeer &&
            m_pNode->ReadValue(lpszData, "Action") == "1" &&
            m_pNode->ObjectRequest(lpszObj, KW_METHOD_PING, "(Timeout){3000}", "ping") != 0)
            m_iDone = 1;
        return 0;
    }
};

void checkStrings() {
    CKWCPPString a("alpha");
    CKWCPPString b(a);
    b += "-beta";
    CKWCPPString c;
    c = b + "-" + a;
    if (!(c == "alpha-beta-alpha") || c.Length() != 16 || a != "alpha") fail("strings");
    if (c.Find("alpha", 1) != 11 || c.Find("gamma", 0) != -1 || !CKWCPPString().IsEmpty())
        fail("Find");
    c += c;
    if (c.Length() != 32) fail("appending a string to itself");
    say("strings ok");
}

} // namespace

extern "C" void __cdecl kwmain() {
    checkStrings();
    if (!kwCPPInitialize()) fail("kwCPPInitialize");
    IKWCPPNode* node = kwNewCPPNode();
    if (!node) fail("kwNewCPPNode");
    CKWCPPString body = "(Name){" + kwEscapeMarkup("x}(y") + "}";
    if (!(node->ReadValue(body.CStr(), "Name") == "x}(y")) fail("ReadValue of an escaped value");
    say("markup ok");

    Handler handler;
    handler.m_pNode = node;
    handler.m_sPeer = env("KW_PEER");
    node->Handler = &handler;
    node->ServerCfg = "Name=kwConnectSvr;Digest=1;Addr=" + env("KW_SERVER");
    node->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
    if (!node->Start(0)) fail("Start");
    CKWCPPString login = "(User){" + kwEscapeMarkup(env("KW_USER").CStr()) + "}(Pass){}(Param){}";
    if (node->ObjectRequest("kwConnectSvr", KW_METHOD_LOGIN, login.CStr(), "login") != 0)
        fail("the login request");
    for (int i = 0; i < 300 && !handler.m_iDone; ++i) node->RunEvents(100);
    say("login code " + number(handler.m_uLogin) + ", ping code " + number(handler.m_uPing) +
        ", rtt " + handler.m_sRtt + " ms");
    if (handler.m_uLogin != 0 || handler.m_uPing != 0 || handler.m_sRtt.IsEmpty())
        fail("login and ping");
    node->Release();
    kwCPPClean();
    say("passed");
    ExitProcess(0);
}
