// kwping: pings a user over the node library's verified path, in the manner of iputils ping.
//   kwping [-s HOST:PORT] [-u USER] [-p PASSWORD-FILE] [-c COUNT] [-i INTERVAL] [-W TIMEOUT]
//          [-q] [--until-direct] PEER
// Exit status 0 when replies came, 1 when none came, 2 on an error.
#include "options.h"
#include "pinger.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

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

    // Before the library starts any thread (see platform.h).
    kw::tools::prepareInterrupts();

    kw::tools::LibraryLog::install(parsed.options.verbose);
    if (!kwCPPInitialize()) {
        std::fprintf(stderr, "kwping: the node library did not initialise: %s\n",
                     kw::tools::LibraryLog::lastProblem().c_str());
        return kExitError;
    }
    // Never destroyed: the interrupt watcher may hold it until the process ends. The first
    // Ctrl+C ends the run with its summary.
    auto* pinger = new kw::tools::Pinger(parsed.options, std::move(password));
    kw::tools::watchInterrupts([pinger] { pinger->interrupt(); });
    int status = pinger->run();
    kwCPPClean();
    return status;
}
