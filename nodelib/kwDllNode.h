/*
 * kwDllNode.h - the public interface of the kwDllNode peer-to-peer node library.
 *
 * A node logs in to a connect server (kwserver), asks it to introduce peers by user name,
 * verifies an end-to-end encrypted path to each peer and carries requests over it. This header is
 * the whole public face of the library: nothing else is exported, and no standard-library type
 * crosses it, so a program built with another compiler or runtime can still use the DLL (see
 * BINARY INTERFACE).
 *
 * THREADS AND RE-ENTRANCY
 *
 *  - Every node owns one internal I/O thread. All sockets, timers and protocol state live there:
 *    echo replies, keepalives, retransmissions and round-trip timestamps are handled on it and
 *    never wait for the application, so a handler that sleeps delays no reply and inflates no RTT.
 *  - Handler calls (IKWCPPNodeProc) are delivered only inside RunEvents, on the thread that called
 *    RunEvents, one at a time and in the order the events happened. The library ignores the
 *    int a handler returns (return 0); an exception thrown by a handler is caught and logged,
 *    and the node goes on with the next event.
 *  - ReadValue, AddObject, DeleteObject, ObjectRequest and Stop may be called from any thread,
 *    also while RunEvents runs on another one. They hand the work to the I/O thread and return at
 *    once; results arrive later as handler calls.
 *  - A handler may call anything: every operation of its own or another node, Stop() and
 *    Release() of its own node, kwCPPClean() and kwCPPInitialize(), kwNewCPPNode() and RunEvents()
 *    of a new node (nested on the same thread). The library holds no lock while a handler runs.
 *  - A node released while RunEvents runs on it stays valid until that RunEvents has returned;
 *    RunEvents then delivers nothing more and returns at once. Release on another thread does
 *    not wait for the handler call that is running (see Release).
 *  - A log hook may release a node too, also on that node's I/O thread: the node is then
 *    destroyed on that thread once it has finished its work, after Release has returned.
 *  - No exception ever leaves the library: every failure is a result code or a handler call.
 *
 * RESULT CODES (uErrCode of OnReply, positive results of ObjectRequest)
 *   0 success, 1 System error, 2 BadParam, 3 BadClass, 4 BadMethod, 5 BadObject, 6 BadStatus,
 *   7 BadFile, 8 BadUser, 9 BadPass, 10 NoLogin, 11 Network, 12 Timeout.
 *
 * MARKUP
 *   Request and reply bodies are sequences of elements (Name){Value}; a value may hold elements.
 *   Inside a value the characters ( ) { } and \ are escaped with a backslash. A dotted path such as
 *   "Redirect.SvrName" names an element inside the value of the one before the dot.
 *
 * SETTINGS (the six strings of IKWCPPNode, read by Start)
 *   Each is Key=Value;Key=Value... with ; = and \ inside a value escaped by a backslash.
 *   ServerCfg  Name=<server object>;Addr=<host:port>;Digest=1[;Key=<hex SHA-256 of server key>]
 *              Name and Addr are required. host is an IPv4 literal, a bracketed IPv6 literal or
 *              a DNS name. Digest names the login's proof: 1, the one value served, is
 *              SCRAM-SHA-256 (RFC 7677) bound to the encrypted channel, so the password never
 *              travels; Digest may be left out (it is 1), any other value fails Start. Key pins
 *              the server's static key (64 hex digits); without it the node takes the key
 *              that the server proves at a login, and logs in again by itself only to that key
 *              (in a cluster, also to the members and the front that such a server named,
 *              each at the key it named for them).
 *              that the server proves at a login, and logs in again by itself only to that key.
 *              [;Stream=<host:port>[;StreamTls=0|1]]: the server's TCP/TLS listener (kwserver
 *              --listen-stream), for networks that let no UDP through. A login whose UDP to
 *              Addr has no answer within 0.5 s (or is refused by ICMP) goes on over TCP there,
 *              TLS when StreamTls=1, plain TCP when StreamTls=0, and without StreamTls TLS on
 *              port 443 only. Without Stream the node uses the stream endpoint that the server
 *              named at an earlier login of this node. A logged-in session whose Keepalives go
 *              unanswered over UDP for 3 s moves to the stream, keeping its peers; it stays
 *              there until it is lost, and each new login tries UDP first. The login's log line
 *              names the transport ("over TCP 10.77.0.2:443"). The TLS certificate is not
 *              checked: the encrypted channel inside proves the server's key (Key pins it).
 *              The Windows build has no TLS: there StreamTls=1 (or port 443 without
 *              StreamTls=0) logs an error and the login goes on over UDP alone.
 *   LocalCfg   Addr=a:b:c:<ipv4>:<port>:<flags>; port 0 takes an ephemeral port. May be empty:
 *              that is Addr=0:0:0:0.0.0.0:0:0, an ephemeral port and no extra address offered.
 *              The node listens
 *              on all interfaces and offers its peers every non-loopback interface address
 *              itself, plus <ipv4> unless that is loopback. Toward a server on loopback it
 *              offers only a loopback <ipv4> (peers on the same host).
 *   NodeCfg    P2PTryTime=<seconds>: how long only direct pairs are checked before the relayed
 *              ones join (default 5), where direct may work: after each login the node learns
 *              its NAT's behaviour (a STUN Binding to the relay against the server's view of it)
 *              and the server passes each peer's with the introduction; where both NATs leave
 *              no direct pair a chance the relayed ones join at once. PeersOnly=1:
 *              introductions are answered only for users
 *              that this node has as peer objects (default 0: any logged-in user that asks for
 *              this node gets an answer, within the protocol's probe limits).
 *              PortMapping=1|0|<list>: whether the node asks its router to forward a public UDP
 *              port to its socket (default 1: PCP, then NAT-PMP, then UPnP IGD; 0: never; or
 *              a comma-separated list of pcp, natpmp and upnp). A mapping is offered to peers
 *              as a candidate, renewed before its lifetime ends and deleted by Stop and
 *              Release. The first login waits up to 250 ms for the router's PCP or NAT-PMP
 *              answer (not at all where the router says that nothing listens there). Toward
 *              a server on loopback no mapping is asked for. UPnP is not part
 *              of the Windows build (the log says so).
 *              Birthday=1|0: where this node's NAT maps each destination to a new port and
 *              the peer's keeps one (or the other way round), the relayed path's session
 *              tries to meet directly, the "birthday case" (default 1; 0: never): this node
 *              opens up to 256 spare UDP sockets for 6 s, or probes up to 1,024 ports of the
 *              peer's public address at 256 a second (docs/protocol.md 9.11). A pair that
 *              meets reports (Path){direct}; the rest stays relayed. BirthdayPorts=lo-hi: the
 *              ports that this node probes as the prober (default 1024-65535).
 *              NetCheck=1: after
 *              each measurement of its NAT the node calls, on the thread of RunEvents,
 *                  OnExtRequest(server, 0, "(NetCheck){(Server){ip:port}(ServerSees){ip:port}
 *                  (Relay){ip:port}(RelaySees){ip:port}(Other){ip:port}(OtherSees){ip:port}
 *                  (Mapping){m}(Filtering){f}(RelayRTT){ms}(IPv6){0|1}(PortMapping){...}}",
 *                  0, server)
 *              with the server object's name as object and peer; an element with nothing to say
 *              is empty, Mapping is unknown, none, endpoint-independent or endpoint-dependent,
 *              Filtering unknown, endpoint-independent, address-dependent or
 *              address-and-port-dependent (RFC 4787), RelayRTT is left out without an answer
 *              (default 0: nothing is called).
 *   RelayCfg   (Relay0){(Type){0}(Load){0}(Addr){host:port}[(CAFile){path}]}...: TURN servers
 *              (RFC 8656). The first one of a known Type is used, with the short-lived
 *              credentials that the connect server issues; peer traffic through it stays
 *              end-to-end encrypted. Type says how the node reaches the relay (the relay
 *              reaches the peers over UDP in every case):
 *                0  UDP; where the relay gives no answer within 0.75 s, TCP on the same
 *                   host and port, then TLS; the log and the relay's reasons name the one used
 *                1  TCP
 *                2  TLS (1.2 or 1.3) over TCP
 *                3  UDP only
 *              Another Type is logged and that server skipped. For TLS the relay's certificate
 *              must name host and chain to the system's trust store, or to the CAs of the PEM
 *              file that CAFile names. A lost allocation (the relay restarted, this node's NAT
 *              moved its mapping) is made again by itself and offered to every peer again.
 *              The node asks the relay for a relayed address of each family (IPv4 and IPv6),
 *              so that an IPv4-only and an IPv6-only user meet through it; where it cannot
 *              bridge the two, the path-down reason says so.
 *   ControlCfg LogLevel0..3=0|1 switch the four log levels (0 error, 1 warning, 2 info, 3 debug).
 *   ClassCfg   accepted and ignored.
 *   Unknown keys are ignored with a log line.
 *
 * OBJECTS AND METHODS
 *   Server object (ServerCfg Name):
 *     method 32, login. Body (User){name}(Pass){password}(Param){}. The password is used inside
 *     the library only (SCRAM-SHA-256 bound to the encrypted channel); it is never sent, stored or
 *     logged. Reply data on success: (User){name}, plus (Param){(Redirect){(SvrName){N}
 *     (SvrAddr){H:P}}} when the server redirects the node. Codes: 1 the server misbehaved (e.g. a
 *     redirect whose name has control characters or whose address is not HOST:PORT), 5 the
 *     server does not serve that object, 8 anonymous users refused or the name online from
 *     another node that still answers, 9 wrong password or no such account, 6 not now (the
 *     server is full, or failed logins are held back), 11 server unreachable, 12 no answer
 *     within 10 s, or no answer to 3 handshakes from an address that only a redirect named. The
 *     server's own reason for a refusal, where it gives one, is in the error the library logs.
 *     After a successful login the node keeps its session alive and logs in again by itself
 *     when the session is lost (never with the password, which it has dropped): when the
 *     server answers none of its keepalives for 3 s, among others. In a cluster it logs in
 *     again at another member that its member listed, or at the front whose redirect it
 *     follows, without a handler call (docs/protocol.md 8.7). When the
 *     server ends the session because the same user logged in
 *     on another node, the node is logged out and does not log in again; it calls, once,
 *         OnExtRequest(server, 0, "(Action){0}(Reason){replaced: <why>}", 0, server)
 *     with the server object's name as object and peer. A new login may follow at any time.
 *   Peer objects, AddObject(user, "KW_CLASS_Peer", "", 0x10000): the node asks the server to
 *     introduce that user, now or whenever the user comes online, and verifies an encrypted path.
 *     When a path comes up the node calls
 *         OnExtRequest(user, 0, "(Action){1}(Path){direct|relay}(Addr){ip:port}", 0, user)
 *     and when it goes down the same with (Action){0} and (Reason){<why>}. Path is relay when the path goes through
 *     a TURN relay (then Addr is the relayed address that carries it); a relayed path that is
 *     replaced by a direct one later is reported again with (Action){1}(Path){direct}. When no
 *     path at all can be made (no direct pair answered within P2PTryTime and the relay is not
 *     configured, refused or unreachable) the node calls
 *         OnExtRequest(user, 0, "(Action){0}(Reason){<why>}", 0, user)
 *     once per attempt, logs the same reason as a warning, and goes on trying in the
 *     background; pings meanwhile answer 11. When the server says that the user is not
 *     logged in at all, the node calls, once until the user is introduced,
 *         OnExtRequest(user, 0, "(Action){0}(Online){0}(Reason){<why>}", 0, user)
 *     and introduces it when it logs in; pings meanwhile answer 11. The peer argument is always the user name
 *     that the path's key was issued for by the server, never a name taken from the packet.
 *     Peers that introduce themselves to this node are reported the same way.
 *     method 50, ping. Body (Size){bytes}(Prio){n}(Timeout){ms}(Param){...}, every element
 *     optional, numbers in decimal: Size 0 to 1200 padding bytes (default 32), Prio 0 to 255
 *     (accepted and not used), Timeout 1 to 600000 ms (default 3000), Param anything (not
 *     used). An empty body is a ping with the defaults; a value out of range or a malformed
 *     body is refused at once with 2. The peer's library
 *     echoes it. Reply data (RTT){ms}(Path){direct|relay}(Seq){n}, with the round-trip time in
 *     milliseconds at microsecond resolution, measured on the I/O thread. Code 12 when no echo
 *     came within Timeout, 11 when there is no path to the peer.
 *   ObjectRequest returns a positive code at once only for a request that can never succeed:
 *     5 unknown object, 4 method not served, 2 malformed body, 10 node never logged in (ping),
 *     6 node not running (before Start or after Stop). Such a request gets no OnReply.
 *   A login while another login of the same node still waits for its answer is answered with
 *     code 6 through OnReply; a login on a logged-in node logs out and logs in anew.
 *
 * BINARY INTERFACE
 *   Everything the DLL (or shared object) exports is an extern "C" function: the four global
 *   functions, kwEscapeMarkupInto and the kwString functions that CKWCPPString is made of. The
 *   classes below are compiled into the program from this header and are the same in every
 *   compiler of the platform: CKWCPPString is inline code over the kwString functions, so its
 *   bytes are allocated and freed by the library alone; IKWCPPNode and IKWCPPNodeProc are
 *   interfaces in the manner of COM, a pointer to a table of virtual calls, which MinGW GCC,
 *   clang and MSVC lay out alike on Windows (and GCC and clang on Linux) as long as they keep
 *   these rules, which every change of this header must keep too:
 *     - single inheritance, no virtual base, no virtual destructor (compilers put one, or two,
 *       destructor slots in different places), no overloaded virtual call (MSVC orders
 *       overloads in the table differently), new virtual calls only at the end;
 *     - arguments and results of virtual calls and exported functions are integers, enums and
 *       pointers only, never a class by value: MSVC returns every class from a member call
 *       through a hidden pointer where GCC returns a small one in registers, and the place of
 *       that pointer beside `this` is not the same in every ABI. Hence ReadValueInto and
 *       kwEscapeMarkupInto, with inline wrappers that give the value;
 *     - the default calling convention: __thiscall for member calls on 32-bit Windows (MinGW
 *       GCC since 4.7 and MSVC alike), __cdecl for functions and the log hook;
 *     - no exception crosses, no dynamic_cast or typeid across the interfaces (type
 *       information is laid out differently), and memory is freed where it was allocated.
 *   On Windows a program links with the import library of its toolchain: libkwDllNode.dll.a
 *   for MinGW, kwDllNode.lib for MSVC and clang-cl, both made from kwDllNode.def.
 */
#ifndef KWDLLNODE_H
#define KWDLLNODE_H

#if defined(_WIN32)
#if defined(KWDLLNODE_BUILD)
#define KW_API __declspec(dllexport)
#else
#define KW_API __declspec(dllimport)
#endif
#else
#define KW_API __attribute__((visibility("default")))
#endif

/* KWStringData: the three fields of a CKWCPPString. Only the library's kwString functions
 * below read or change them: the bytes are allocated and freed inside the library, never by the
 * program's runtime. pText is null for a string that never held a byte. */
typedef struct KWStringData {
    char* pText;
    int iLength;
    int iCapacity;
} KWStringData;

extern "C" {
/* The string functions behind CKWCPPString; a program calls them through the class. A null
 * text counts as the empty text. Any thread, for strings that no other thread touches. */
KW_API void kwStringAssign(KWStringData* pData, const char* lpszText);
KW_API void kwStringAppend(KWStringData* pData, const char* lpszText);
KW_API void kwStringFree(KWStringData* pData);
KW_API int kwStringEqual(const KWStringData* pData, const char* lpszText);
KW_API int kwStringFind(const KWStringData* pData, const char* lpszText, int iStart);
}

/* A NUL-terminated byte string owned by the library's allocator. Copies are deep. Every member
 * is inline code over the kwString functions, so the class has the same layout and behaviour in
 * every compiler that includes this header. Out of memory, a change is not made and the string
 * keeps its old value. */
class CKWCPPString {
public:
    CKWCPPString() { clear(); }
    CKWCPPString(const char* text) /* a null text gives the empty string */
    {
        clear();
        kwStringAssign(&m_data, text);
    }
    CKWCPPString(const CKWCPPString& other) {
        clear();
        kwStringAssign(&m_data, other.CStr());
    }
    CKWCPPString& operator=(const CKWCPPString& other) {
        if (this != &other) kwStringAssign(&m_data, other.CStr());
        return *this;
    }
    CKWCPPString& operator=(const char* text) {
        kwStringAssign(&m_data, text);
        return *this;
    }
    ~CKWCPPString() { kwStringFree(&m_data); }

    void Assign(const char* text) { kwStringAssign(&m_data, text); } /* null gives "" */
    CKWCPPString& operator+=(const char* text) {
        kwStringAppend(&m_data, text);
        return *this;
    }
    CKWCPPString& operator+=(const CKWCPPString& other) {
        kwStringAppend(&m_data, other.CStr());
        return *this;
    }
    /* nonzero when equal; a null text equals "" */
    int operator==(const char* text) const { return kwStringEqual(&m_data, text); }
    int operator==(const CKWCPPString& other) const { return kwStringEqual(&m_data, other.CStr()); }
    int operator!=(const char* text) const { return kwStringEqual(&m_data, text) ? 0 : 1; }
    /* Position of the first occurrence of text at or after start, or -1. A negative start
     * searches from 0; a start beyond the end finds nothing; a null or empty text is found at
     * start itself. */
    int Find(const char* text, int start) const { return kwStringFind(&m_data, text, start); }
    const char* CStr() const { return m_data.pText ? m_data.pText : ""; } /* never null */
    int Length() const { return m_data.iLength; }
    int IsEmpty() const { return m_data.iLength == 0 ? 1 : 0; }

private:
    void clear() {
        m_data.pText = 0;
        m_data.iLength = 0;
        m_data.iCapacity = 0;
    }
    KWStringData m_data;
};

inline CKWCPPString operator+(const char* text, const CKWCPPString& s) {
    CKWCPPString r(text);
    r += s;
    return r;
}
inline CKWCPPString operator+(const CKWCPPString& s, const char* text) {
    CKWCPPString r(s);
    r += text;
    return r;
}
inline CKWCPPString operator+(const CKWCPPString& a, const CKWCPPString& b) {
    CKWCPPString r(a);
    r += b;
    return r;
}

/* Implemented by the application; the node calls it inside RunEvents only. */
class IKWCPPNodeProc {
public:
    /* The reply to ObjectRequest(lpszObj, ..., lpszParam). */
    virtual int OnReply(const char* lpszObj, unsigned uErrCode, const char* lpszData,
                        const char* lpszParam) = 0;
    /* A request or notification for one of the node's objects; peer is the authenticated user
     * it came from (see OBJECTS AND METHODS). handle is reserved. */
    virtual int OnExtRequest(const char* lpszObj, unsigned uMethod, const char* lpszData,
                             unsigned uHandle, const char* lpszPeer) = 0;

protected:
    ~IKWCPPNodeProc() {}
};

class IKWCPPNode {
public:
    /* Settings, read by Start (see SETTINGS). */
    CKWCPPString ControlCfg;
    CKWCPPString ClassCfg;
    CKWCPPString ServerCfg;
    CKWCPPString LocalCfg;
    CKWCPPString RelayCfg;
    CKWCPPString NodeCfg;
    IKWCPPNodeProc* Handler;

    /* The value of the element at the dotted path in a markup text, unescaped; empty when there
     * is none or the text is malformed. Any thread. ReadValue is the call to use; ReadValueInto
     * is its form in the table of virtual calls (see BINARY INTERFACE) and stores the value
     * into *pValue (nothing happens for a null pValue). */
    CKWCPPString ReadValue(const char* lpszText, const char* lpszPath) {
        CKWCPPString value;
        ReadValueInto(lpszText, lpszPath, &value);
        return value;
    }
    virtual void ReadValueInto(const char* lpszText, const char* lpszPath,
                               CKWCPPString* pValue) = 0;
    /* Creates an object; for KW_CLASS_Peer starts connecting to that user. Nonzero on success;
     * zero for another class, an empty or over-long (255 bytes) name, a name already in use
     * (also the server object's), or a node that is not running. Any thread. */
    virtual unsigned AddObject(const char* lpszName, const char* lpszClass, const char* lpszGroup,
                               unsigned uFlags) = 0;
    /* Deletes an object; a peer's path is closed. Any thread. */
    virtual void DeleteObject(const char* lpszName) = 0;
    /* Sends a request; the reply arrives through OnReply with the same object and param.
     * Returns 0, or a positive code when the request can never succeed. Any thread. */
    virtual int ObjectRequest(const char* lpszObj, unsigned uMethod, const char* lpszData,
                              const char* lpszParam) = 0;
    /* Reads the six settings, opens the node's UDP socket and starts its I/O thread; it does not
     * log in (that is ObjectRequest with method 32) and sends nothing yet. uFlags is reserved:
     * pass 0; every value is accepted and ignored. Nonzero on success; zero, with a log line
     * that says why, for malformed settings, a missing Handler, a port that cannot be opened,
     * or a node started before. Call it once, before RunEvents, from one thread. */
    virtual unsigned Start(unsigned uFlags) = 0;
    /* Logs out, closes every path and ends RunEvents. Any thread; idempotent. */
    virtual void Stop() = 0;
    /* Delivers handler calls on this thread, one at a time, in the order of the events:
     *   mode 0     what is queued now, then returns without waiting;
     *   mode 1     waits for events and delivers them until the node is stopped or released;
     *   mode N>=2  as mode 1, but returns also once N milliseconds have passed since the call
     *              (a handler call running at that moment is finished first). 1 ms cannot be
     *              asked for: mode 1 means no limit, so 2 ms is the shortest wait.
     * Returns the number of calls delivered, or -1 when the node was never started. A node
     * that is stopped or released delivers nothing more and returns at once. */
    virtual int RunEvents(unsigned uMode) = 0;
    /* Stops the node if needed (as Stop does), waits for its I/O thread to end, and destroys
     * it. It does not wait for a handler call that runs at that moment on another thread in
     * RunEvents: that call goes on to its end, and the RunEvents around it then returns. The
     * node's memory stays valid until every RunEvents running on it has returned, so such a
     * handler may still call the node (calls on a released node do nothing: AddObject gives 0,
     * ObjectRequest 6); after that, the pointer must not be used again. From a log hook on the
     * I/O thread it does not wait for that thread, which ends by itself afterwards. */
    virtual void Release() = 0;

protected:
    IKWCPPNode() : Handler(0) {}
    ~IKWCPPNode() {}
};

/* NAMED NUMBERS
 *   The methods, result codes and flags above by name. They are plain enumerators, so they convert
 *   to unsigned and int where the calls take numbers, and the numbers themselves keep working:
 *   ObjectRequest(peer, KW_METHOD_PING, ...) is ObjectRequest(peer, 50, ...). */
enum KWMethod {
    KW_METHOD_LOGIN = 32, /* on the server object */
    KW_METHOD_PING = 50   /* on a peer object */
};
enum KWResult {
    KW_RESULT_SUCCESS = 0,
    KW_RESULT_SYSTEM_ERROR = 1,
    KW_RESULT_BAD_PARAM = 2,
    KW_RESULT_BAD_CLASS = 3,
    KW_RESULT_BAD_METHOD = 4,
    KW_RESULT_BAD_OBJECT = 5,
    KW_RESULT_BAD_STATUS = 6,
    KW_RESULT_BAD_FILE = 7,
    KW_RESULT_BAD_USER = 8,
    KW_RESULT_BAD_PASS = 9,
    KW_RESULT_NO_LOGIN = 10,
    KW_RESULT_NETWORK = 11,
    KW_RESULT_TIMEOUT = 12
};
enum KWObjectFlag {
    KW_FLAG_PEER = 0x10000 /* AddObject(user, KW_CLASS_PEER, "", KW_FLAG_PEER) */
};
#define KW_CLASS_PEER "KW_CLASS_Peer"

/* LOCALCFG FIELDS
 *   Addr=a:b:c:<ipv4>:<port>:<flags>, six fields separated by colons, all of them present:
 *     a, b, c  reserved; write 0. Each must be a number (0 to 4294967295) and is not used.
 *     ipv4     the dotted IPv4 address that the node offers its peers as its local candidate,
 *              e.g. the host's LAN address; 127.0.0.1 for peers on the same host; 0.0.0.0
 *              offers none, and peers use the address the server sees. The socket itself
 *              listens on all interfaces whatever this says.
 *     port     the UDP port to listen on (0 to 65535); 0 takes an ephemeral port.
 *     flags    reserved; write 0 (a number, as a, b and c).
 *   Anything else makes Start fail with a log line that quotes the value.
 *   Example: LocalCfg = "Addr=0:0:0:192.168.1.20:0:0". */

/* MARKUP ESCAPING
 *   The text with ( ) { } and \ escaped by a backslash, ready to be a value inside a body:
 *   "(User){" + kwEscapeMarkup(name) + "}" carries any name, also one holding braces. ReadValue
 *   gives the original text back. A null text gives the empty string. Any thread.
 *   kwEscapeMarkupInto is the exported form: it stores the escaped text into *pValue. */
extern "C" KW_API void kwEscapeMarkupInto(CKWCPPString* pValue, const char* lpszText);
inline CKWCPPString kwEscapeMarkup(const char* lpszText) {
    CKWCPPString value;
    kwEscapeMarkupInto(&value, lpszText);
    return value;
}

typedef void (*KWLogHook)(unsigned uLevel, const char* lpszText);

extern "C" {
/* Installs the hook for the library's log lines (any thread calls it; lines never hold a
 * secret). Each line starts with "kwDllNode[<name>]: ", naming its node: the user of its
 * latest login, before that "port <n>" once Start has opened its UDP port, and "node <n>"
 * (a number of its own in the process) before that. Returns 1. A null hook stops logging. */
KW_API unsigned kwLogExt(KWLogHook hook);
/* Sets up the library's global state; nonzero when ready. Safe to call again after kwCPPClean,
 * also from inside a handler. */
KW_API unsigned kwCPPInitialize();
/* Releases the global state. Nodes still alive keep working until released. */
KW_API void kwCPPClean();
/* A new node, or null when the library is not initialised or out of resources. */
KW_API IKWCPPNode* kwNewCPPNode();
}

#endif
