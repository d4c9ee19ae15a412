/*
 * Runs one session: log in through a library node, wait for a path to the peer, ping at an
 * interval and print a summary, or print one NAT check. Library callbacks and interrupt() only
 * queue events; the thread in run() takes them out and alone changes phase, timers and statistics,
 * so those need no lock. The phase goes from LoggingIn over AwaitingPath, Pinging and Draining to
 * Done, or over AwaitingNetcheck to Done. A redirected login replaces the node, and a generation
 * number discards events of the old one. run() always ends through finish(), which stops the node.
 */
#include "pinger.h"

#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kw::tools {
namespace {

// Whatever the reply, the library answers a login within 10 s and a ping within its timeout;
// these margins only keep kwping from waiting forever on a library that does not.
constexpr auto kLoginGuard = std::chrono::seconds(15);
// Added to the ping's own timeout: with -W 5 a ping is given up after 7 s, which leaves the
// library's timeout reply time to arrive first.
constexpr auto kReplyGuard = std::chrono::seconds(2);
// The library fails a path's pings before it reports the path down; a failed reply waits this
// long for the line that says why.
constexpr auto kHoldForReason = std::chrono::milliseconds(200);
constexpr int kMaxRedirects = 3;
// This text and the ping prefix go out with a request and are expected back in the reply's param,
// which is how a reply is matched to its request.
constexpr const char* kLoginParam = "kwping-login";
constexpr const char* kPingParamPrefix = "kwping-seq=";

// The code is the index, so the order of the names matters: 12 is "Timeout", and 13 or more gives
// "unknown code".
const char* resultName(unsigned code) {
    static const char* const kNames[] = {"Success",   "System error", "BadParam",  "BadClass",
                                         "BadMethod", "BadObject",    "BadStatus", "BadFile",
                                         "BadUser",   "BadPass",      "NoLogin",   "Network",
                                         "Timeout"};
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "unknown code";
}

std::string codeText(unsigned code) {
    return std::string(resultName(code)) + ", code " + std::to_string(code);
}

// The hook may write the text on one thread while another reads it.
std::mutex g_logLock;
std::string g_lastProblem; // guarded by g_logLock
bool g_verbose = false;    // set once before the first node exists

// The length of the UTF-8 sequence at text[i] (RFC 3629 section 4) that a terminal shows as
// text, or 0 for a control character (C0, DEL, C1) or a byte that is not UTF-8.
std::size_t printableLength(const std::string& text, std::size_t i) {
    // char may be signed, and then bytes from 0x80 up would compare as negative numbers.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    // A newline is a control character here too, so sent text cannot start a line of its own.
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7f ? 1 : 0;
    std::size_t length = 0;
    // The range allowed for the second byte. The branches below narrow it for some lead bytes;
    // third and fourth bytes always use 0x80 to 0xbf.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        // c2 80 to c2 9f encode the C1 controls, which some terminals obey like escape sequences.
        if (lead == 0xc2) low = 0xa0;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // e0 followed by less than a0 would be an overlong form, and ed followed by more than 9f a
        // UTF-16 surrogate.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // f0 followed by less than 90 is overlong, and f4 followed by more than 8f lies beyond
        // U+10FFFF.
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first so that a sequence cut off at the end of the text is never read
    // past it.
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    }
    return length;
}

// What kwping prints holds names and addresses that servers and peers sent: their control
// characters are written as \xNN, so none can move the cursor, set the title or fake a line.
std::string printable(const std::string& text) {
    // A bad byte is escaped alone and the scan resumes at the next one. A backslash passes
    // unchanged, so the result is meant for reading and cannot be turned back reliably.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = printableLength(text, i)) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        // Room for the backslash, the x, two digits and the terminating null.
        char escaped[5];
        // Without the step through unsigned char, 0xff could widen to ffffffff and be cut off by
        // the buffer.
        std::snprintf(escaped, sizeof escaped, "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(text[i++])));
        out += escaped;
    }
    return out;
}

// Fractions of a clock tick are cut off. The option limits keep the value small enough: the
// longest deadline, 31536000 s, is about 3.2e16 ns and fits in 64 bits.
std::chrono::steady_clock::duration durationOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// %g drops trailing zeros, so 5.0 prints as "5" and 0.5 as "0.5".
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

long millisecondsOf(std::chrono::steady_clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Settings values are Key=Value lists: ; = and \ inside a value take a backslash.
std::string settingsEscape(const std::string& text) {
    // "a;b" becomes "a\;b"; unescaped, the semicolon would end the value and the rest would be
    // read as another setting.
    std::string out;
    for (char c : text) {
        if (c == ';' || c == '=' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

} // namespace

// ---- the library's log

void LibraryLog::install(bool verbose) {
    // Set before the hook is installed, because hook() reads it without the lock.
    g_verbose = verbose;
    kwLogExt(&LibraryLog::hook);
}

std::string LibraryLog::lastProblem() {
    std::lock_guard<std::mutex> lock(g_logLock);
    return g_lastProblem;
}

void LibraryLog::hook(unsigned level, const char* text) {
    if (!text) return;
    // Levels 0 and 1 are kept as the reason that failRun() adds to its message; each new line
    // replaces the one before. The text is stored raw and escaped when failRun() prints it.
    if (level <= 1) {
        std::lock_guard<std::mutex> lock(g_logLock);
        g_lastProblem = text;
    }
    if (g_verbose) std::fprintf(stderr, "kwping: library: %s\n", printable(text).c_str());
}

// ---- handler calls, queued for the controller

class Pinger::Handler final : public IKWCPPNodeProc {
public:
    // The generation is fixed for the handler's life, so each event it queues shows which node it
    // came from.
    Handler(Pinger& owner, unsigned generation) : m_owner(owner), m_generation(generation) {}
    virtual ~Handler() = default;

    // The arguments are copied into the event, which is handled later on another thread. Null
    // becomes an empty string, since a std::string cannot be built from null.
    int OnReply(const char* obj, unsigned code, const char* data, const char* param) override {
        Event e;
        e.kind = Event::Kind::Reply;
        e.generation = m_generation;
        e.object = obj ? obj : "";
        e.code = code;
        e.data = data ? data : "";
        e.param = param ? param : "";
        m_owner.push(std::move(e));
        return 0;
    }

    int OnExtRequest(const char* obj, unsigned method, const char* data, unsigned,
                     const char* peer) override {
        // Only method 0 is taken as a notification; other requests are ignored and still answered
        // with 0.
        if (method != 0 || !obj || !peer) return 0;
        Event e;
        e.kind = Event::Kind::Notify;
        e.generation = m_generation;
        e.object = peer; // the authenticated user, never a name from the packet
        e.data = data ? data : "";
        m_owner.push(std::move(e));
        return 0;
    }

private:
    // A plain reference: the Pinger has to outlive its handler, which stopNode() sees to.
    Pinger& m_owner;
    unsigned m_generation;
};

// ---- the run

Pinger::Pinger(Options options, std::string password)
    : m_options(std::move(options)), m_password(std::move(password)), m_server(m_options.server),
      m_object(m_options.serverObject) {}

// Covers runs that ended before a login succeeded and wiped the password. After finish() the
// stopNode() call does nothing.
Pinger::~Pinger() {
    stopNode();
    std::fill(m_password.begin(), m_password.end(), '\0');
}

void Pinger::push(Event event) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(event));
    }
    // Notified after the lock is released, so the woken thread does not run straight into it.
    m_wake.notify_one();
}

// Only queues, so it can be called from another thread. The event carries no generation because
// handle() looks at interrupts before it compares generations; one sent during a redirect still
// counts.
void Pinger::interrupt() {
    Event e;
    e.kind = Event::Kind::Interrupt;
    push(std::move(e));
}

// Flushed line by line so that output into a pipe or file appears as it happens.
void Pinger::say(const std::string& line) const {
    if (m_options.quiet) return;
    std::printf("%s\n", printable(line).c_str());
    std::fflush(stdout);
}

// Reading needs a live node, since the node does the parsing. Without one the result is empty,
// which callers treat as an absent field.
std::string Pinger::value(const std::string& text, const char* path) const {
    if (!m_node) return std::string();
    return m_node->ReadValue(text.c_str(), path).CStr();
}

// Serves the first login and each redirect. On failure it has already called failRun(), so the
// phase is Done and the caller has nothing to report.
bool Pinger::startNode(const std::string& server, const std::string& object) {
    m_node = kwNewCPPNode();
    if (!m_node) {
        failRun("the node library could not make a node");
        return false;
    }
    // Raised before the handler is made, so the two agree and events still queued from an earlier
    // node no longer match.
    ++m_generation;
    m_handler = new Handler(*this, m_generation);
    m_node->Handler = m_handler;
    m_node->ControlCfg = m_options.verbose ? "LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=1"
                                           : "LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=0";
    // Both values are escaped because after a redirect they come from a server's reply.
    m_node->ServerCfg = ("Name=" + settingsEscape(object) + ";Addr=" + settingsEscape(server) +
                         ";Digest=1")
                            .c_str();
    m_node->LocalCfg = ("Addr=0:0:0:" + localCandidateFor(server) + ":0:0").c_str();
    m_node->NodeCfg = m_options.netcheck ? "P2PTryTime=3;NetCheck=1" : "P2PTryTime=3";
    // This setting uses brace markup instead of a Key=Value list, so it needs kwEscapeMarkup and
    // not settingsEscape().
    if (!m_options.relay.empty())
        m_node->RelayCfg = ("(Relay0){(Type){0}(Load){0}(Addr){" +
                            std::string(kwEscapeMarkup(m_options.relay.c_str()).CStr()) + "}}")
                               .c_str();
    if (!m_node->Start(0)) {
        failRun("the node did not start");
        return false;
    }
    // The thread gets its own copy of the pointer and touches no member of Pinger. stopNode()
    // joins it before the node is released.
    IKWCPPNode* node = m_node;
    m_events = std::thread([node] { node->RunEvents(1); });
    std::string body = "(User){" + std::string(kwEscapeMarkup(m_options.user.c_str()).CStr()) +
                       "}(Pass){" + kwEscapeMarkup(m_password.c_str()).CStr() + "}(Param){}";
    int refused = m_node->ObjectRequest(object.c_str(), KW_METHOD_LOGIN, body.c_str(), kLoginParam);
    // The body held the password, so it is overwritten as soon as the request has been made.
    std::fill(body.begin(), body.end(), '\0');
    // A positive return is a result code for a request refused on the spot; otherwise the answer
    // is awaited as an event.
    if (refused > 0) {
        failRun("the login was refused at once (" + codeText(static_cast<unsigned>(refused)) + ")");
        return false;
    }
    // Setting the phase after the request loses nothing: a reply that is already in waits in the
    // queue until this thread returns to run().
    m_phase = Phase::LoggingIn;
    // "-W 5" gives the login 5 s, "-W 60" is capped at 15 s, and without -W the limit is 15 s.
    // Each redirect starts this time afresh.
    m_phaseDeadline = Clock::now() +
                      (m_options.timeoutGiven
                           ? std::min<Clock::duration>(kLoginGuard,
                                                       durationOf(m_options.timeoutSeconds))
                           : Clock::duration(kLoginGuard));
    return true;
}

// The order matters: stop the node so that its event loop ends, join the thread that runs it,
// release the node, and delete the handler last, as the node refers to it until then. Does nothing
// without a node, so it may be called twice.
void Pinger::stopNode() {
    if (!m_node) return;
    m_node->Stop();
    if (m_events.joinable()) m_events.join();
    m_node->Release();
    m_node = nullptr;
    delete m_handler;
    m_handler = nullptr;
}

// Ends the run as an error. The message goes to stderr even with -q, and finish() then returns
// kExitError without a summary.
void Pinger::failRun(const std::string& what) {
    std::string reason = LibraryLog::lastProblem();
    if (reason.empty())
        std::fprintf(stderr, "kwping: %s.\n", printable(what).c_str());
    else
        std::fprintf(stderr, "kwping: %s: %s\n", printable(what).c_str(),
                     printable(reason).c_str());
    m_failed = true;
    m_phase = Phase::Done;
}

// Ends the run without marking it as failed. A reason is built only when no ping was sent, as the
// summary then shows it in place of counts; the most specific known cause is chosen.
void Pinger::stopRun(const std::string& cause) {
    if (m_stats.sentCount() == 0) {
        if (m_phase == Phase::LoggingIn)
            m_stopReason = cause + " while logging in to " + m_server;
        else if (m_peerOffline)
            m_stopReason = cause + "; " + m_options.peer + " is not online";
        else if (!m_noPathReason.empty())
            m_stopReason = "no path to " + m_options.peer + ": " + m_noPathReason;
        else
            m_stopReason = cause + " while waiting for a path to " + m_options.peer;
    }
    m_phase = Phase::Done;
}

// The time is set back to the maximum, which stands for "nothing is held".
void Pinger::flushHeld() {
    for (const std::string& line : m_held) say(line);
    m_held.clear();
    m_holdUntil = Clock::time_point::max();
}

int Pinger::run() {
    // Set before the login starts, so the deadline covers the login and any redirects.
    if (m_options.deadlineSeconds > 0)
        m_runDeadline = Clock::now() + durationOf(m_options.deadlineSeconds);
    if (!startNode(m_server, m_object)) return finish();
    while (m_phase != Phase::Done) {
        std::deque<Event> events;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait_until(lock, nextWake(), [this] { return !m_queue.empty(); });
            // The batch is taken in one swap and handled without the lock. A redirect joins the
            // event thread in stopNode(); with the lock held, a callback waiting in push() would
            // never finish and neither would the join.
            events.swap(m_queue);
        }
        for (const Event& e : events) {
            // What is left of the batch after the run has ended is dropped.
            if (m_phase == Phase::Done) break;
            handle(e);
        }
        // Timers come after events, so a reply already in the batch counts even if its limit has
        // just passed.
        if (m_phase != Phase::Done) onTimers(Clock::now());
    }
    return finish();
}

Pinger::Clock::time_point Pinger::nextWake() const {
    Clock::time_point wake = std::min({m_phaseDeadline, m_runDeadline, m_holdUntil});
    // Only while pinging: in Draining the next send time would pass unused and keep waking the
    // loop.
    if (m_phase == Phase::Pinging) wake = std::min(wake, m_nextSend);
    for (const auto& [seq, lostAt] : m_outstanding) wake = std::min(wake, lostAt);
    return wake;
}

void Pinger::handle(const Event& e) {
    if (e.kind == Event::Kind::Interrupt) {
        stopRun("interrupted");
        return;
    }
    if (e.generation != m_generation) return; // from the node before a redirect
    if (e.kind == Event::Kind::Notify) {
        // The check's result is accepted only from the server object, and path news only from the
        // peer.
        if (m_options.netcheck && e.object == m_object) {
            onNetcheck(e);
        } else if (!m_options.netcheck && e.object == m_options.peer) {
            onNotify(e);
        }
        return;
    }
    // Both tests are needed: a peer may bear the server object's name, and then only the param
    // separates its ping replies from the login's.
    if (e.object == m_object && e.param == kLoginParam) {
        onLoginReply(e);
    } else if (e.object == m_options.peer) {
        onPingReply(e);
    }
}

void Pinger::onLoginReply(const Event& e) {
    if (m_phase != Phase::LoggingIn) return;
    if (e.code != KW_RESULT_SUCCESS) {
        failRun("login to " + m_server + " as " + m_options.user + " failed (" + codeText(e.code) +
                ")");
        return;
    }
    // A redirect arrives as a successful login with an address in it; an empty address means this
    // server keeps the login.
    std::string redirectAddr = value(e.data, "Param.Redirect.SvrAddr");
    if (!redirectAddr.empty()) {
        std::string redirectName = value(e.data, "Param.Redirect.SvrName");
        // Three redirects are followed and the fourth ends the run, so servers that point at each
        // other cannot loop forever.
        if (++m_redirects > kMaxRedirects) {
            failRun("the servers redirected the login more than " + std::to_string(kMaxRedirects) +
                    " times; the last one to " + redirectAddr);
            return;
        }
        say("redirected to " + redirectName + " at " + redirectAddr);
        // The fields were read above because reading needs the old node. It must be gone before
        // startNode(), which overwrites the node, handler and thread members; assigning over a
        // thread that is still joinable ends the process.
        stopNode();
        m_server = redirectAddr;
        m_object = redirectName.empty() ? m_object : redirectName;
        startNode(m_server, m_object);
        return;
    }
    // Wiped only here, as each redirect needs the password for another login.
    std::fill(m_password.begin(), m_password.end(), '\0');
    if (m_options.netcheck) {
        std::printf("KWPING netcheck through %s as %s\n", m_server.c_str(), m_options.user.c_str());
        std::fflush(stdout);
        m_phase = Phase::AwaitingNetcheck;
        m_phaseDeadline = Clock::now() + durationOf(m_options.timeoutSeconds);
        return;
    }
    // Printed directly and not through say(), so that -q keeps this line.
    std::printf("KWPING %s through %s as %s\n", m_options.peer.c_str(), m_server.c_str(),
                m_options.user.c_str());
    std::fflush(stdout);
    if (!m_node->AddObject(m_options.peer.c_str(), KW_CLASS_PEER, "", KW_FLAG_PEER)) {
        failRun("the node could not ask for " + m_options.peer);
        return;
    }
    // A path notification starts the pings; failing that, they start anyway when this time is up.
    m_phase = Phase::AwaitingPath;
    m_phaseDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(m_options.timeoutSeconds));
}

void Pinger::onNetcheck(const Event& e) {
    if (m_phase != Phase::AwaitingNetcheck) return;
    const auto field = [&](const char* name) {
        return value(e.data, (std::string("NetCheck.") + name).c_str());
    };
    const std::string server = field("Server"), serverSees = field("ServerSees");
    const std::string relay = field("Relay"), relaySees = field("RelaySees");
    const std::string other = field("Other"), otherSees = field("OtherSees");
    const std::string mapping = field("Mapping"), filtering = field("Filtering");
    const std::string rtt = field("RelayRTT");
    // One line each, as `tailscale netcheck` prints its report.
    std::printf("UDP to the server: yes, %s sees this node at %s\n",
                printable(server.empty() ? m_server : server).c_str(),
                serverSees.empty() ? "an address it did not tell" : printable(serverSees).c_str());
    // Without a relay option there was nothing to test, which is reported differently from a relay
    // that stayed silent.
    if (m_options.relay.empty()) {
        std::printf("UDP to the relay: not tried, no relay given (--relay HOST:PORT)\n");
    } else if (relaySees.empty()) {
        std::printf("UDP to the relay: no answer from %s to a STUN Binding request\n",
                    printable(relay.empty() ? m_options.relay : relay).c_str());
    } else {
        std::printf("UDP to the relay: yes, %s sees this node at %s\n", printable(relay).c_str(),
                    printable(relaySees).c_str());
    }
    if (!other.empty())
        std::printf("relay's other address (RFC 5780): %s sees this node at %s\n",
                    printable(other).c_str(),
                    otherSees.empty() ? "nothing (no answer)" : printable(otherSees).c_str());
    // A mapping other than the three known words gives "unknown", and the word itself is still
    // printed beside it.
    const char* varies = mapping == "endpoint-dependent"     ? "yes"
                         : mapping == "endpoint-independent" ? "no"
                         : mapping == "none"                 ? "no, this node is not behind a NAT"
                                                             : "unknown";
    std::printf("mapping varies by destination: %s (%s mapping)\n", varies,
                printable(mapping).c_str());
    std::printf("filtering: %s%s\n", printable(filtering).c_str(),
                filtering == "unknown" && other.empty()
                    ? " (the relay names no other address to test it from)"
                    : "");
    // The port-mapping module (PCP, NAT-PMP, UPnP IGD) reports here once the node has one.
    std::printf("port mapping: %s\n", printable(field("PortMapping")).c_str());
    std::printf("IPv6: %s\n", field("IPv6") == "1" ? "yes, the node's socket reaches IPv6"
                                                   : "no, the node's socket is IPv4 only");
    if (rtt.empty())
        std::printf("relay round trip: none\n");
    else
        std::printf("relay round trip: %s ms\n", printable(rtt).c_str());
    std::fflush(stdout);
    // This flag gives exit status 0; a check ended by Ctrl+C or the deadline leaves it unset and
    // gives 1.
    m_netcheckDone = true;
    m_phase = Phase::Done;
}

// Action "1" reports a path, and "0" reports its loss, a failed attempt, or a peer that is
// offline. Other values change nothing.
void Pinger::onNotify(const Event& e) {
    std::string action = value(e.data, "Action");
    std::string reason = value(e.data, "Reason");
    std::string because = reason.empty() ? std::string() : " (" + reason + ")";
    if (action == "0" && value(e.data, "Online") == "0") {
        // Not logged in at all: nothing to do with paths. Said once until it changes.
        if (!m_peerOffline) say(m_options.peer + " is not online");
        m_peerOffline = true;
        flushHeld();
        return;
    }
    if (action == "1") {
        m_peerOffline = false;
        Path now{value(e.data, "Path"), value(e.data, "Addr")};
        // A report that repeats the present kind and address prints nothing.
        if (!m_path) {
            say("path to " + m_options.peer + " up: " + now.kind + " " + now.addr + because);
        } else if (m_path->kind != now.kind || m_path->addr != now.addr) {
            say("path to " + m_options.peer + " changed: " + m_path->kind + " " + m_path->addr +
                " -> " + now.kind + " " + now.addr + because);
        }
        m_path = now;
        if (m_phase == Phase::AwaitingPath) beginPinging(Clock::now());
    } else if (action == "0") {
        // One line for the path going down; the library's later verdicts that no path can be
        // made are said only when their reason is new.
        if (m_path) {
            say("path to " + m_options.peer + " down" +
                (reason.empty() ? std::string() : ": " + reason));
        } else if (!reason.empty() && reason != m_noPathReason) {
            say("no path to " + m_options.peer + ": " + reason);
        }
        // Stored after the comparison above. A reason given when a path went down is remembered
        // too, so a later verdict with the same reason is not printed again.
        if (!reason.empty()) m_noPathReason = reason;
        m_path.reset();
        // Released after the line about the path, so the cause stands above the replies that
        // failed because of it.
        flushHeld();
    }
}

// With the next send due now, the first ping leaves in the same pass of the loop. Pinging has no
// time limit of its own, hence the maximum.
void Pinger::beginPinging(Clock::time_point now) {
    m_phase = Phase::Pinging;
    m_phaseDeadline = Clock::time_point::max();
    m_nextSend = now;
}

// The run deadline is tested first so that no ping starts after it. The later steps build on each
// other: a path wait that ends here sends its first ping below, and the last ping given up in the
// loop can end Draining.
void Pinger::onTimers(Clock::time_point now) {
    if (now >= m_runDeadline) {
        stopRun("the deadline of " + secondsText(m_options.deadlineSeconds) + " s passed");
        return;
    }
    if (now >= m_holdUntil) flushHeld();
    if (m_phase == Phase::LoggingIn && now >= m_phaseDeadline) {
        failRun(
            m_options.timeoutGiven
                ? "login to " + m_server + " as " + m_options.user + " failed: no answer within " +
                      secondsText(m_options.timeoutSeconds) + " s (-W)"
                : "no answer to the login from the node library within " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(kLoginGuard).count()) +
                      " s");
        return;
    }
    if (m_phase == Phase::AwaitingNetcheck && now >= m_phaseDeadline) {
        failRun("no NAT check result within " + secondsText(m_options.timeoutSeconds) + " s (-W)");
        return;
    }
    // Pings start even without a path; they count as sent and show up as losses if the path never
    // comes.
    if (m_phase == Phase::AwaitingPath && now >= m_phaseDeadline) beginPinging(now);
    for (auto it = m_outstanding.begin(); it != m_outstanding.end();) {
        if (now < it->second) {
            ++it;
            continue;
        }
        say("no reply from " + m_options.peer + " seq=" + std::to_string(it->first) +
            ": the node library never answered");
        it = m_outstanding.erase(it);
    }
    if (m_phase == Phase::Pinging && now >= m_nextSend) sendPing(now);
    if (m_phase == Phase::Draining && m_outstanding.empty()) m_phase = Phase::Done;
}

void Pinger::sendPing(Clock::time_point now) {
    long seq = ++m_seq;
    if (!m_firstSend) m_firstSend = now;
    auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_options.intervalSeconds));
    auto timeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_options.timeoutSeconds));
    // Cutting off fractions must not turn the shortest timeout into 0.
    long timeoutMs = std::max(1L, millisecondsOf(timeout));
    // Counted from the planned time, so small delays do not add up: due at 10.000 and sent at
    // 10.003, the next is due at 11.000. After a stall until 13.5 it is 14.5.
    m_nextSend = m_nextSend + interval;
    if (m_nextSend < now) m_nextSend = now + interval; // a stall is not caught up with a burst
    std::string body = "(Size){56}(Prio){2}(Timeout){" + std::to_string(timeoutMs) + "}(Param){}";
    std::string param = kPingParamPrefix + std::to_string(seq);
    // Counted before the request, so a ping refused at once is still part of the sent total.
    m_stats.sent();
    int refused = m_node->ObjectRequest(m_options.peer.c_str(), KW_METHOD_PING, body.c_str(),
                                        param.c_str());
    if (refused > 0) {
        say("no reply from " + m_options.peer + " seq=" + std::to_string(seq) +
            ": the ping was refused at once (" + codeText(static_cast<unsigned>(refused)) + ")");
    } else {
        // Entered after the request without a race, since the reply can only be handled once this
        // method has returned.
        m_outstanding[seq] = now + timeout + kReplyGuard;
    }
    // A count of 0 never stops here. After the last ping the run waits for open replies, or ends
    // at once if there are none.
    if (m_options.count > 0 && m_seq >= m_options.count) {
        m_phase = Phase::Draining;
        if (m_outstanding.empty()) m_phase = Phase::Done;
    }
}

void Pinger::onPingReply(const Event& e) {
    if (e.param.rfind(kPingParamPrefix, 0) != 0) return;
    long seq = std::strtol(e.param.c_str() + std::strlen(kPingParamPrefix), nullptr, 10);
    if (m_outstanding.erase(seq) == 0) return; // already counted as lost
    std::string seqText = " seq=" + std::to_string(seq);
    if (e.code == KW_RESULT_SUCCESS) {
        std::string rtt = value(e.data, "RTT");
        std::string kind = value(e.data, "Path");
        m_stats.received(std::strtod(rtt.c_str(), nullptr));
        std::string where = kind;
        // The address is added only when the reply's kind matches the path last reported;
        // otherwise it might belong to a different path.
        if (m_path && m_path->kind == kind && !m_path->addr.empty()) where += " " + m_path->addr;
        say("reply from " + m_options.peer + " via " + where + seqText + " time=" + rtt + " ms");
        if (kind == "direct") m_directReply = true;
        // Ends at the first direct reply, without waiting for other open pings.
        if (m_options.untilDirect && m_directReply) m_phase = Phase::Done;
    } else if (e.code == KW_RESULT_TIMEOUT) {
        say("no reply from " + m_options.peer + seqText + ": timeout");
    } else if (e.code == KW_RESULT_NETWORK && m_peerOffline) {
        say("no reply from " + m_options.peer + seqText + ": " + m_options.peer + " is not online");
    } else if (e.code == KW_RESULT_NETWORK) {
        std::string line = "no reply from " + m_options.peer + seqText + ": no path to " +
                           m_options.peer + " (" + codeText(e.code) + ")";
        if (m_path) {
            // The path is up as far as kwping knows: its down report is on its way.
            m_held.push_back(std::move(line));
            // The first held line starts the 200 ms. Later ones join that wait and do not extend
            // it.
            if (m_holdUntil == Clock::time_point::max())
                m_holdUntil = Clock::now() + kHoldForReason;
        } else {
            say(line);
        }
    } else {
        say("no reply from " + m_options.peer + seqText + ": " + codeText(e.code));
    }
    if (m_phase == Phase::Draining && m_outstanding.empty()) m_phase = Phase::Done;
}

int Pinger::finish() {
    // Taken before the node is stopped, so the time that takes does not enter the summary.
    Clock::time_point end = Clock::now();
    flushHeld();
    stopNode();
    if (m_failed) return kExitError;
    if (m_options.netcheck) return m_netcheckDone ? kExitReplies : kExitNoReplies;
    // Elapsed time runs from the first ping and leaves out the login and the wait for a path.
    long elapsed = m_firstSend ? millisecondsOf(end - *m_firstSend) : 0;
    std::printf("\n--- %s kwping statistics ---\n", m_options.peer.c_str());
    if (m_stats.sentCount() == 0) {
        // No counts: "0% loss" would claim a measurement that never took place.
        std::printf("no ping sent: %s\n", m_stopReason.empty()
                                              ? "the run ended before the first ping"
                                              : m_stopReason.c_str());
        std::fflush(stdout);
        return kExitNoReplies;
    }
    std::printf("%s\n", m_stats.countsLine(elapsed).c_str());
    std::string rtt = m_stats.rttLine();
    if (!rtt.empty()) std::printf("%s\n", rtt.c_str());
    std::fflush(stdout);
    if (m_options.untilDirect) {
        if (m_directReply) return kExitReplies;
        // Explains an exit status of 1 that would look odd beside a summary with replies in it.
        if (m_stats.receivedCount() > 0)
            std::fprintf(stderr, "kwping: no reply from %s came over a direct path.\n",
                         m_options.peer.c_str());
        return kExitNoReplies;
    }
    return m_stats.receivedCount() > 0 ? kExitReplies : kExitNoReplies;
}

} // namespace kw::tools
