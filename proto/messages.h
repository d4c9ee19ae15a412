// Messages carried inside Data packets (the decrypted payload). The first byte is the
// MessageType; the fields follow in ByteWriter encoding (big-endian integers, u16-length strings).
// A decoder returns false for a message that is truncated, too long, or has trailing bytes.
// See docs/protocol.md.
#pragma once

#include "crypto.h"

#include <optional>
#include <string>
#include <vector>

namespace kw::proto {

enum class MessageType : std::uint8_t {
    // node <-> server
    Keepalive = 1, // node -> server, empty; the server answers KeepaliveAck
    KeepaliveAck = 2,
    PathChallenge = 3, // server -> node, to a new source address before the session moves there
    PathResponse = 4,  // node -> server: echoes the challenge's token
    ServerBye = 8,     // server -> node, empty: the server is stopping; log in again elsewhere
    PeerNat = 9,     // server -> node: the NAT of a peer, just before its Intro or when it changes
    LoginStart = 10, // node -> server
    LoginChallenge = 11, // server -> node
    LoginProof = 12,     // node -> server
    LoginResult = 13,    // server -> node
    Logout = 14,         // node -> server, empty
    Replaced = 15, // server -> node, empty: the same user logged in elsewhere; do not log in again
    LoginRefused = 16,   // server -> node, just before the LoginResult of a refusal: code and why
    RedirectKey = 17,    // server -> node, just before the LoginResult of a redirect: its key
    StreamEndpoint = 18, // server -> node, just before the LoginResult of a success: TCP/TLS
    MemberList = 19,     // server -> node: the cluster's members and their key fingerprints
    Connect = 20,        // node -> server: introduce me to this user, now or when online
    Disconnect = 21,     // node -> server: I no longer want this user
    Intro = 22,          // server -> node
    PeerOffline = 23,    // server -> node: that user's session ended
    ConnectAck = 24,     // server -> node: the Connect for this user arrived
    IntroAck = 25,       // node -> server: the Intro with this id arrived; stop resending it
    CandidateOffer = 26, // node -> server: more candidates of mine for one introduction
    PeerCandidates = 27, // server -> node: more candidates of the peer of one introduction
    CandidateAck = 28,   // node -> server -> node: those candidates arrived
    NatReport = 29,      // node -> server: this node's NAT, as it measured it
    // node <-> node
    Ping = 30,
    Pong = 31,
    PeerKeepalive = 32, // empty
    Bye = 33,           // empty: the sender closes this session
};

inline constexpr std::size_t kMaxName = 255; // user and object names, bytes
inline constexpr std::size_t kMaxScramText = 512;
inline constexpr std::size_t kMaxEndpoints = 8;

struct LoginStart {
    std::string object;           // server object name the node logs in to
    bool anonymous = false;       // empty password: no SCRAM exchange follows
    std::string scramClientFirst; // empty when anonymous; carries the user name otherwise
    std::string user;             // the user name (also for anonymous logins)
    std::vector<std::string> localEndpoints; // "ip:port" candidates the node offers its peers
    // Random, chosen once per node and sent in every login of that node. A login whose user is
    // online with the same nodeId resumes that session (the node lost the server, not its
    // peers); 0 says "no identity" and never resumes.
    std::uint64_t nodeId = 0;
};

struct LoginChallenge {
    std::string scramServerFirst;
};

struct LoginProof {
    std::string scramClientFinal;
};

struct LoginResult {
    std::uint8_t code = 0;        // 0 success, else the error code of the reply
    std::string scramServerFinal; // empty for anonymous logins and redirects
    std::string redirectName;     // non-empty: log in to this object ...
    std::string redirectAddr;     // ... at this host:port instead
    std::string observedEndpoint; // the node's address as the server sees it
};

// Sent before the LoginResult of a redirect that knows its target's static key (a front's
// redirect to a cluster member), so that the node pins it; an older node ignores it as an
// unknown type and follows the redirect unpinned.
struct RedirectKey {
    std::string key; // SHA-256 of the target's static public key, 64 hex digits
};

// A cluster's members, where a node may log in again by itself when its own goes silent
// (docs/protocol.md 8.7): a member sends it after a login, a front just before the RedirectKey
// of a redirect. Bounded so that the message fits one datagram.
inline constexpr std::size_t kMaxListedMembers = 8;
inline constexpr std::size_t kMaxMemberName = 64;    // as kwserver --member takes it
inline constexpr std::size_t kMaxMemberAddress = 64; // HOST:PORT; longer ones are left out

struct ListedMember {
    std::string name;    // the member's name in the cluster
    std::string address; // HOST:PORT that nodes log in to
    Digest key{};        // SHA-256 of its static public key
    bool operator==(const ListedMember&) const = default;
};

struct MemberList {
    std::vector<ListedMember> members; // at most kMaxListedMembers
};

// Sent before the LoginResult of a successful login by a server that also listens on a stream
// (TCP, or TLS when tls is set), so that a node whose UDP to the server stops working later
// knows where to go. An unspecified host (0.0.0.0, [::]) means the host that the node reached.
struct StreamEndpoint {
    std::string endpoint; // HOST:PORT, at most kMaxName bytes
    bool tls = false;
};

// Sent before the LoginResult of every refusal, under the same code, so that a node that knows
// this type can say why; an older node ignores it as an unknown type and reads the LoginResult.
struct LoginRefused {
    std::uint8_t code = 0; // never 0: a decoder refuses a LoginRefused with code 0
    std::string reason;    // a sentence for a person, at most kMaxName bytes
};

struct Connect {
    std::string user;
    bool introduce = true; // false: watch only (a path is already up)
};

struct Disconnect {
    std::string user;
};

enum class IntroRole : std::uint8_t { Initiator = 0, Responder = 1 };

struct Intro {
    std::uint64_t introId = 0; // accepted once
    std::string user;          // the peer's authenticated user name
    Digest pairKey{};          // fresh 32-byte key for this introduction only
    IntroRole role = IntroRole::Initiator;
    std::vector<std::string> endpoints; // observed first, then local candidates, "ip:port"
    std::string turnUser;               // TURN REST credentials; empty when no relay is set up
    std::string turnPass;
    ~Intro(); // wipes pairKey
};

struct PeerOffline {
    std::string user;
};

struct ConnectAck {
    std::string user; // as in the Connect it acknowledges
};

struct IntroAck {
    std::uint64_t introId = 0;
};

// Candidates that a node learns after its introduction went out (the relayed address of a TURN
// allocation). The node sends a CandidateOffer naming the peer; the server forwards it to that
// peer as PeerCandidates naming the sender, only between two sessions it introduced.
struct CandidateOffer {
    std::uint64_t introId = 0;
    std::string user; // the peer the candidates are for
    std::vector<std::string> endpoints;
};

struct PeerCandidates {
    std::uint64_t introId = 0;
    std::string user; // the peer the candidates are from
    std::vector<std::string> endpoints;
};

// The receiver of PeerCandidates answers with CandidateAck naming the sender; the server
// forwards it to that sender naming the receiver. The sender resends its offer until then.
struct CandidateAck {
    std::uint64_t introId = 0;
    std::string user;
};

// Path validation (as QUIC does it, RFC 9000 section 8.2): the server moves a session to a new
// source address only after the node has echoed a fresh token from there.
struct PathChallenge {
    std::uint64_t token = 0;
};

struct PathResponse {
    std::uint64_t token = 0;
};

// A NAT's behaviour as RFC 4787 and RFC 5780 name it, as the node measures it against its
// server and its relay (docs/protocol.md 9.9). Unknown where the node could not tell.
enum class NatMapping : std::uint8_t {
    Unknown = 0,
    None = 1,                // the node's own address: no NAT
    EndpointIndependent = 2, // one mapping for every destination
    EndpointDependent = 3,   // a mapping per destination address or port ("symmetric")
};
enum class NatFiltering : std::uint8_t {
    Unknown = 0,
    EndpointIndependent = 1,
    AddressDependent = 2,
    AddressAndPortDependent = 3,
};
struct NatBehaviour {
    NatMapping mapping = NatMapping::Unknown;
    NatFiltering filtering = NatFiltering::Unknown;
    friend bool operator==(const NatBehaviour&, const NatBehaviour&) = default;
};
const char* natMappingName(NatMapping mapping);
const char* natFilteringName(NatFiltering filtering);

// The node's own NAT, sent after each login once measured and again when it changes.
struct NatReport {
    NatBehaviour nat;
};

// The peer's NatReport (Unknown when it sent none), sent just before each Intro and, when the
// peer reports later, to every session that the server introduced it to; introId is the
// pair's introduction then (0 when there is none). An older node ignores it as an unknown type.
struct PeerNat {
    std::uint64_t introId = 0;
    std::string user;
    NatBehaviour nat;
};

struct Ping {
    std::uint32_t seq = 0;
    std::uint16_t padding = 0; // zero bytes after the fields, to reach the asked size
};

struct Pong {
    std::uint32_t seq = 0;
    std::uint16_t padding = 0;
};

std::optional<MessageType> messageType(ByteView payload);

Bytes encode(const LoginStart& m);
Bytes encode(const LoginChallenge& m);
Bytes encode(const LoginProof& m);
Bytes encode(const LoginResult& m);
Bytes encode(const LoginRefused& m);
Bytes encode(const RedirectKey& m);
Bytes encode(const MemberList& m);
Bytes encode(const StreamEndpoint& m);
Bytes encode(const Connect& m);
Bytes encode(const Disconnect& m);
Bytes encode(const Intro& m);
Bytes encode(const PeerOffline& m);
Bytes encode(const ConnectAck& m);
Bytes encode(const IntroAck& m);
Bytes encode(const CandidateOffer& m);
Bytes encode(const PeerCandidates& m);
Bytes encode(const CandidateAck& m);
Bytes encode(const PathChallenge& m);
Bytes encode(const PathResponse& m);
Bytes encode(const NatReport& m);
Bytes encode(const PeerNat& m);
Bytes encode(const Ping& m);
Bytes encode(const Pong& m);
Bytes encodeEmpty(
    MessageType type); // Keepalive, KeepaliveAck, Logout, Replaced, PeerKeepalive, Bye
// The encoders above return an empty Bytes (which no decoder accepts) when a field is over its
// limit: a string over kMaxName / kMaxScramText, or more than kMaxEndpoints endpoints.

// Each decoder checks the type byte too.
bool decode(ByteView payload, LoginStart& m);
bool decode(ByteView payload, LoginChallenge& m);
bool decode(ByteView payload, LoginProof& m);
bool decode(ByteView payload, LoginResult& m);
bool decode(ByteView payload, LoginRefused& m);
bool decode(ByteView payload, RedirectKey& m);
bool decode(ByteView payload, MemberList& m);
bool decode(ByteView payload, StreamEndpoint& m);
bool decode(ByteView payload, Connect& m);
bool decode(ByteView payload, Disconnect& m);
bool decode(ByteView payload, Intro& m);
bool decode(ByteView payload, PeerOffline& m);
bool decode(ByteView payload, ConnectAck& m);
bool decode(ByteView payload, IntroAck& m);
bool decode(ByteView payload, CandidateOffer& m);
bool decode(ByteView payload, PeerCandidates& m);
bool decode(ByteView payload, CandidateAck& m);
bool decode(ByteView payload, PathChallenge& m);
bool decode(ByteView payload, PathResponse& m);
bool decode(ByteView payload, NatReport& m);
bool decode(ByteView payload, PeerNat& m);
bool decode(ByteView payload, Ping& m);
bool decode(ByteView payload, Pong& m);
// True when payload is exactly the one-byte message of that type.
bool decodeEmpty(ByteView payload, MessageType type);

} // namespace kw::proto
