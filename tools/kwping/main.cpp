// kwping: pings a user over the node library's verified path, in the manner of iputils ping.
//   kwping [-s HOST:PORT] [-u USER] [-p PASSWORD-FILE] [-c COUNT] [-i INTERVAL] [-W TIMEOUT]
//          [-q] [--until-direct] PEER
// Exit status 0 when replies came, 1 when none came, 2 on an error.
#include "options.h"
#include "pinger.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace {

using kw::tools::kExitError;

// The first line of the file, without its line end. The password never comes from the command
// line, where every user of the machine could read it.
std::optional<std::string> readPassword(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kwping: cannot read the password file %s: %s.\n", path.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// The first Ctrl+C (or SIGTERM, SIGHUP) ends the run with its summary; a second one, while the
// node still shuts down, ends the program at once as if kwping had no handler.
void watchSignals(kw::tools::Pinger* pinger) {
    sigset_t set = endingSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    pinger->interrupt();
    if (sigwait(&set, &sig) != 0) return;
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

} // namespace

int main(int argc, char** argv) {
    kw::tools::ParseResult parsed = kw::tools::parseOptions(argc, argv);
    switch (parsed.outcome) {
    case kw::tools::ParseOutcome::Help:
        std::printf("%s\n\n%s", kw::tools::usageLine(), kw::tools::helpText());
        return 0;
    case kw::tools::ParseOutcome::Version: std::printf("kwping %s\n", KWPING_VERSION); return 0;
    case kw::tools::ParseOutcome::Error:
        std::fprintf(stderr, "kwping: %s.\n%s\n", parsed.error.c_str(), kw::tools::usageLine());
        return kExitError;
    case kw::tools::ParseOutcome::Run: break;
    }
    std::string password;
    if (!parsed.options.passwordFile.empty()) {
        auto read = readPassword(parsed.options.passwordFile);
        if (!read) return kExitError;
        password = std::move(*read);
    }

    // Blocked before the library starts any thread, so that every thread inherits the mask and
    // only the watcher takes these signals.
    sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    kw::tools::LibraryLog::install(parsed.options.verbose);
    if (!kwCPPInitialize()) {
        std::fprintf(stderr, "kwping: the node library did not initialise: %s\n",
                     kw::tools::LibraryLog::lastProblem().c_str());
        return kExitError;
    }
    // Never destroyed: the signal watcher is detached and may hold it until the process ends.
    auto* pinger = new kw::tools::Pinger(parsed.options, std::move(password));
    std::thread(watchSignals, pinger).detach();
    int status = pinger->run();
    kwCPPClean();
    return status;
}
