/*
 * Turns argv into an Options value or a one-sentence error, and holds the usage and help texts.
 * The parser takes options one by one through getopt_long, checks each value with a small reader
 * that returns nothing or false for bad input, and stops at the first fault. Checks that depend on
 * several options, such as the peer differing from the user, wait until the loop has seen them
 * all. Nothing is printed here; the caller acts on the outcome.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

namespace kw::tools {
namespace {

constexpr long kMaxCount = 1000000000L;
constexpr double kMinInterval = 0.01;
constexpr double kMaxInterval = 3600.0;
constexpr double kMaxTimeout = 600.0; // the library takes a ping timeout of up to 600 s
constexpr double kMaxDeadline = 86400.0 * 365;
constexpr std::size_t kMaxName = 255;

// Long options without a short letter. The values start at 256, above any character, so they
// cannot clash with a letter in the switch of parseOptions().
enum LongOnly { kUntilDirect = 256, kObject, kRelay, kNetcheck };

// A row that carries a short letter returns that letter, so both spellings reach the same case.
// The row of nulls ends the table for getopt_long.
const option kLongOptions[] = {
    {"server", required_argument, nullptr, 's'},
    {"user", required_argument, nullptr, 'u'},
    {"password-file", required_argument, nullptr, 'p'},
    {"count", required_argument, nullptr, 'c'},
    {"interval", required_argument, nullptr, 'i'},
    {"timeout", required_argument, nullptr, 'W'},
    {"deadline", required_argument, nullptr, 'w'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"until-direct", no_argument, nullptr, kUntilDirect},
    {"object", required_argument, nullptr, kObject},
    {"relay", required_argument, nullptr, kRelay},
    {"netcheck", no_argument, nullptr, kNetcheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The whole text has to be a number: "5x" stops at the x, an empty text leaves end at its start,
// and an overflow sets errno. errno is cleared first because strtol does not reset it on success.
std::optional<long> readCount(const char* text) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > kMaxCount) return std::nullopt;
    return v;
}

std::optional<double> readSeconds(const char* text, double min, double max) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // isfinite is needed for "nan", which would pass both range comparisons since they are false
    // for it. Fractions and exponents are accepted, so "1e-1" reads as 0.1.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < min || v > max)
        return std::nullopt;
    return v;
}

// HOST:PORT with a port from 1 to 65535; an IPv6 host is bracketed. Whether the host exists is
// the library's to say.
bool isHostPort(const std::string& text) {
    // The last colon is the separator, so "[::1]:7781" splits into "[::1]" and "7781".
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string host = text.substr(0, colon);
    // Without this, "::1:7781" would pass as host "::1", although an unbracketed IPv6 address
    // leaves it unclear where the port begins.
    if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']'))
        return false;
    const char* port = text.c_str() + colon + 1;
    // strtol would accept a sign or leading space, so only digits may reach it.
    for (const char* p = port; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    long v = std::strtol(port, nullptr, 10);
    // "70000" fails the range and "0007781" fails the length, while "00080" passes as 80.
    return v >= 1 && v <= 65535 && std::strlen(port) <= 5;
}

// The result carries default options: whatever was parsed before the fault is dropped.
ParseResult fail(std::string message) {
    ParseResult r;
    r.outcome = ParseOutcome::Error;
    r.error = std::move(message);
    return r;
}

// $USER is held to the same 255 bytes as -u. An unset, empty or longer value gives the fixed name
// instead of an error.
std::string defaultUser() {
    const char* user = std::getenv("USER");
    if (user && *user && std::strlen(user) <= kMaxName) return user;
    return "kwping";
}

} // namespace

const char* usageLine() {
    return "usage: kwping [-s HOST:PORT] [-u USER] [-p PASSWORD-FILE] [-c COUNT] [-i INTERVAL] "
           "[-W TIMEOUT] [-w DEADLINE] [-q] [--until-direct] [--relay HOST:PORT] "
           "{PEER | --netcheck}";
}

// Defaults and limits are written out by hand here. A change to Options or to the constants above,
// such as kMinInterval and its "at least 0.01", has to be repeated in this text.
const char* helpText() {
    return "Pings PEER, a user logged in to a kwserver, over the verified path the node library\n"
           "sets up (direct, or relayed through TURN), and prints one line per reply.\n"
           "\n"
           "  -s, --server HOST:PORT        the connect server (default 127.0.0.1:7781)\n"
           "      --object NAME             the server object to log in to (default kwConnectSvr)\n"
           "  -u, --user USER               the user to log in as (default $USER)\n"
           "  -p, --password-file FILE      read the password from the first line of FILE;\n"
           "                                without it the login is anonymous\n"
           "  -c, --count COUNT             stop after COUNT pings (default: until Ctrl+C)\n"
           "  -i, --interval SECONDS        wait SECONDS between pings (default 1, at least 0.01)\n"
           "  -W, --timeout SECONDS         wait SECONDS for each reply and for the path to come\n"
           "                                up before the first ping (default 5), and at most\n"
           "                                SECONDS for the login (default: the library's 10 s)\n"
           "  -w, --deadline SECONDS        stop after SECONDS in all, login included, however\n"
           "                                many pings were sent (as ping -w)\n"
           "  -q, --quiet                   print only the first line and the summary (as ping -q)\n"
           "      --until-direct            stop at the first reply over a direct path; exit 1\n"
           "                                when COUNT pings bring none\n"
           "      --relay HOST:PORT         relay through this TURN server (UDP) when no direct\n"
           "                                path works; the server issues the credentials\n"
           "      --netcheck                no PEER: log in, learn what this host's NAT does\n"
           "                                (against the server and the relay) and print it,\n"
           "                                one line each\n"
           "  -v, --verbose                 show every log line of the node library on stderr\n"
           "  -h, --help                    show this help\n"
           "  -V, --version                 show the version\n"
           "\n"
           "When the run ends before the first ping (Ctrl+C, or the deadline), the summary says\n"
           "why instead of giving counts.\n"
           "\n"
           "Exit status: 0 when replies came, 1 when none came (also when no ping was sent),\n"
           "2 on an error (a bad argument, a refused login, a server that does not answer).\n";
}

// When an option is repeated the last value wins. Help and version return as soon as they are met,
// so "-h -c x" shows the help while "-c x -h" reports the count.
ParseResult parseOptions(int argc, char** argv) {
    ParseResult r;
    Options& o = r.options;
    o.user = defaultUser();
    opterr = 0; // the messages below say more than getopt's
    // getopt keeps its position in a global; this makes the scan begin at the first argument.
    optind = 1;
    for (;;) {
        int index = 0;
        // The leading colon makes getopt return ':' for a missing value and '?' for an unknown
        // option, which lets the two get different messages.
        int c = getopt_long(argc, argv, ":s:u:p:c:i:W:w:qvhV", kLongOptions, &index);
        if (c == -1) break;
        switch (c) {
        case 's':
            if (!isHostPort(optarg))
                return fail(std::string("-s ") + optarg +
                            " is not HOST:PORT (a port from 1 to 65535; an IPv6 host in brackets)");
            o.server = optarg;
            break;
        case 'u':
            if (!*optarg || std::strlen(optarg) > kMaxName)
                return fail("-u needs a user name of 1 to 255 bytes");
            o.user = optarg;
            break;
        case 'p': o.passwordFile = optarg; break;
        case 'c': {
            auto v = readCount(optarg);
            if (!v)
                return fail(std::string("-c ") + optarg + " is not a count from 1 to 1000000000");
            o.count = *v;
            break;
        }
        case 'i': {
            auto v = readSeconds(optarg, kMinInterval, kMaxInterval);
            if (!v)
                return fail(std::string("-i ") + optarg +
                            " is not an interval from 0.01 to 3600 seconds");
            o.intervalSeconds = *v;
            break;
        }
        case 'W': {
            // The lower bound is one millisecond, the unit in which sendPing() passes the timeout
            // on.
            auto v = readSeconds(optarg, 0.001, kMaxTimeout);
            if (!v)
                return fail(std::string("-W ") + optarg +
                            " is not a timeout from 0.001 to 600 seconds");
            o.timeoutSeconds = *v;
            // Tells an explicit "-W 5" from the default of 5: only the explicit one also shortens
            // the wait for the login.
            o.timeoutGiven = true;
            break;
        }
        case 'w': {
            auto v = readSeconds(optarg, 0.001, kMaxDeadline);
            if (!v)
                return fail(std::string("-w ") + optarg +
                            " is not a deadline from 0.001 to 31536000 seconds");
            o.deadlineSeconds = *v;
            break;
        }
        case 'q': o.quiet = true; break;
        case 'v': o.verbose = true; break;
        case kUntilDirect: o.untilDirect = true; break;
        case kRelay:
            if (!isHostPort(optarg))
                return fail(std::string("--relay ") + optarg +
                            " is not HOST:PORT (a port from 1 to 65535; an IPv6 host in brackets)");
            o.relay = optarg;
            break;
        case kNetcheck: o.netcheck = true; break;
        case kObject:
            if (!*optarg || std::strlen(optarg) > kMaxName)
                return fail("--object needs a name of 1 to 255 bytes");
            o.serverObject = optarg;
            break;
        case 'h': r.outcome = ParseOutcome::Help; return r;
        case 'V': r.outcome = ParseOutcome::Version; return r;
        // optind has already moved past the word that held the option, so the word before it is
        // the one to name.
        case ':': return fail(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            // optopt holds the letter of an unknown short option and is 0 for an unknown long one,
            // which is then named by its whole word.
            if (optopt) return fail(std::string("unknown option -") + static_cast<char>(optopt));
            return fail(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // The check concerns this host alone, so peer stays empty and the peer rules below are
    // skipped.
    if (o.netcheck) {
        if (optind < argc) return fail("--netcheck takes no PEER");
        r.outcome = ParseOutcome::Run;
        return r;
    }
    // After the loop optind is the index of the first word that is not an option.
    if (optind >= argc) return fail("no PEER given: name the user to ping");
    // For "kwping bob eve" the message names eve, the first word too many.
    if (argc - optind > 1)
        return fail(std::string("one PEER only; ") + argv[optind + 1] + " is one too many");
    o.peer = argv[optind];
    if (o.peer.empty() || o.peer.size() > kMaxName)
        return fail("PEER must be a user name of 1 to 255 bytes");
    // Compared after the loop, so it holds wherever -u stood and also for the default user.
    if (o.peer == o.user) return fail("PEER is the user kwping logs in as; name another user");
    r.outcome = ParseOutcome::Run;
    return r;
}

} // namespace kw::tools
