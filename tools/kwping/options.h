// kwping's command line: what it asks for, read from argv with the usual conventions (clustered
// short options, option values attached or separate, "--" ends the options).
#pragma once

#include <optional>
#include <string>

namespace kw::tools {

struct Options {
    std::string server = "127.0.0.1:7781"; // -s HOST:PORT
    std::string serverObject = "kwConnectSvr";
    std::string user;             // -u; $USER, or "kwping" without it
    std::string passwordFile;     // -p; empty: an anonymous login
    long count = 0;               // -c; 0 pings until interrupted
    double intervalSeconds = 1.0; // -i
    double timeoutSeconds = 5.0;  // -W, per reply, for the login and for the path to come up
    bool timeoutGiven = false;    // -W was given: it bounds the login too
    double deadlineSeconds = 0;   // -w, the whole run; 0: none
    bool quiet = false;           // -q
    bool untilDirect = false;     // --until-direct
    bool verbose = false;         // -v: every library log line on stderr
    std::string relay;            // --relay HOST:PORT, a TURN server (UDP); empty: none
    bool netcheck = false;        // --netcheck: what the NAT does, one line each; no PEER
    std::string peer;
};

enum class ParseOutcome { Run, Help, Version, Error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Error;
    Options options;
    std::string error; // for Error: what is wrong, one sentence
};

ParseResult parseOptions(int argc, char** argv);

// The one-line usage and the --help text.
const char* usageLine();
const char* helpText();

} // namespace kw::tools
