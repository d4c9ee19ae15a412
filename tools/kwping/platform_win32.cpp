#include "platform.h"

#include <atomic>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace kw::tools {
namespace {

std::function<void()>* g_onFirst = nullptr;
std::atomic<int> g_interrupts{0};

// Windows runs this on a thread of its own for each event. TRUE ends the event here; FALSE
// passes it on to the default handler, which ends the process.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (g_interrupts.fetch_add(1) > 0 || !g_onFirst) return FALSE;
        (*g_onFirst)();
        return TRUE;
    default: return FALSE;
    }
}

// Winsock wants WSAStartup before its first call; the library does its own.
bool winsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

} // namespace

void prepareInterrupts() {}

void watchInterrupts(std::function<void()> onFirst) {
    // Never freed: a console event may still come in while the process ends.
    g_onFirst = new std::function<void()>(std::move(onFirst));
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// connect() on a UDP socket only picks the route; nothing is sent.
std::string localCandidateFor(const std::string& server) {
    std::size_t colon = server.rfind(':');
    std::string host = server.substr(0, colon);
    std::string port = server.substr(colon + 1);
    if ((!host.empty() && host.front() == '[') || !winsockReady()) return "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return "0.0.0.0";
    std::string result = "0.0.0.0";
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s != INVALID_SOCKET) {
        sockaddr_in local{};
        int length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            result = text;
        closesocket(s);
    }
    freeaddrinfo(found);
    return result;
}

} // namespace kw::tools
