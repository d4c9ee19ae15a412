/*
 * Ending signals are collected with sigwait on a detached thread, so the callback runs as ordinary
 * code, free of signal-handler limits. prepareInterrupts() has to come before watchInterrupts(),
 * because sigwait needs the signals blocked. The address lookup stands apart and shares no state
 * with this.
 */
#include "platform.h"

#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kw::tools {
namespace {

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void watchSignals(std::function<void()> onFirst) {
    sigset_t set = endingSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    onFirst();
    if (sigwait(&set, &sig) != 0) return;
    // sigwait has already consumed the signal, so it is raised again with the default action
    // restored; while still blocked in this thread, raise() would only leave it pending.
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

} // namespace

void prepareInterrupts() {
    sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchInterrupts(std::function<void()> onFirst) {
    std::thread(watchSignals, std::move(onFirst)).detach();
}

// connect() on a UDP socket only picks the route; nothing is sent.
std::string localCandidateFor(const std::string& server) {
    // "host:7000" splits into "host" and "7000". Without a colon, npos + 1 wraps to 0 and both
    // parts are the whole string.
    std::size_t colon = server.rfind(':');
    std::string host = server.substr(0, colon);
    std::string port = server.substr(colon + 1);
    if (!host.empty() && host.front() == '[') return "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return "0.0.0.0";
    std::string result = "0.0.0.0";
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            result = text;
        close(fd);
    }
    freeaddrinfo(found);
    return result;
}

} // namespace kw::tools
