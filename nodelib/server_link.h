// The node's session with its connect server: the NX handshake with a stateless cookie, the
// SCRAM-SHA-256 login bound to the handshake hash, keepalives, and logging in again with the
// kept SCRAM keys when the session is lost. Lives on the I/O thread. Its parts share
// server_link_impl.h: the state machine (server_link.cpp), the connection attempt
// (server_connect.cpp), the login (server_login.cpp) and the session (server_session.cpp).
#pragma once

#include "nodelib/net.h"
#include "nodelib/secret.h"
#include "nodelib/server_targets.h"
#include "nodelib/server_stream.h"
#include "nodelib/settings.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/scram.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::node {

class ServerLink {
public:
    struct Callbacks {
        std::function<void()> loggedIn; // after the first login and after every login again
        std::function<void(const proto::Intro&)> intro;
        std::function<void(const std::string& user)> peerOffline;
        // The user logged in on another node, which took this session over: this node speaks
        // for the user no more.
        std::function<void()> replaced;
        // The path layer's signalling: ConnectAck, PeerCandidates, CandidateAck and PeerNat.
        std::function<void(proto::MessageType type, proto::ByteView payload)> pathSignal;
        // Makes the session's transport from the handshake's keys; null makes a new one.
        // Tests start it close to its counter limit.
        std::function<std::unique_ptr<proto::Transport>(const proto::AeadKey& sendKey,
                                                        const proto::AeadKey& recvKey,
                                                        std::uint32_t remoteIndex)>
            makeTransport;
    };

    ServerLink(NodeContext& ctx, ServerConfig config, std::vector<std::string> localCandidates,
               Callbacks callbacks);
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // Method 32 from the application: answered with one OnReply for param. The password is
    // wiped as soon as SCRAM has derived its keys, or when the login ends.
    void login(const std::string& user, std::unique_ptr<SecretString> password,
               const std::string& param, TimePoint now);
    // The candidates that the next LoginStart lists (a port mapping that came after Start).
    void setCandidates(std::vector<std::string> candidates) {
        m_candidates = std::move(candidates);
    }
    // Ends the session (Logout) and every timer; the link does nothing more afterwards.
    void stop();
    // Does what is due at now (resends, the attempt's deadline, keepalives, silence); then
    // nextDeadline says when the link next needs the clock, nullopt while it waits for nothing.
    // Both are exact: the node arms its one timer for the earliest engine's deadline.
    void onTimer(TimePoint now);
    std::optional<TimePoint> nextDeadline() const;

    // What a front's redirect told the process before this node started (redirect_pins.h):
    // where to log in again by itself besides ServerCfg Addr when that server goes silent.
    void learnOrigin(const proto::HostPort& front, const proto::Digest& frontKey,
                     const std::vector<proto::ListedMember>& members);
    // Where the node logs in again by itself (tests look at what it learned).
    const ServerTargets& targets() const { return m_targets; }

    bool ownsIndex(std::uint32_t index) const { return m_index != 0 && index == m_index; }
    // "UDP 10.0.0.1:7781", "TCP 10.0.0.1:443" or "TLS 10.0.0.1:443": how the session, or the
    // attempt in progress, reaches the server.
    std::string transportText() const;
    bool loggedIn() const { return m_state == State::LoggedIn; }
    // The server of the logged-in session, and this node's address as it sees it (the last
    // LoginResult's observedEndpoint, when it named one).
    const Endpoint& serverEndpoint() const { return m_server; }
    const std::optional<Endpoint>& observedEndpoint() const { return m_observed; }
    // Sends a message on the session; false when there is no logged-in session or the message
    // could not be sealed.
    bool send(const proto::Bytes& payload, TimePoint now);

    void onCookieReply(proto::ByteView datagram, const Endpoint& from, TimePoint now);
    void onServerResponse(proto::ByteView datagram, const Endpoint& from, TimePoint now);
    void onData(proto::ByteView datagram, const Endpoint& from, TimePoint now);
    void onSessionUnknown(std::uint32_t index, const Endpoint& from, TimePoint now);
    // An ICMP error; dest is the failed destination when the system says it.
    void onUnreachable(const std::optional<Endpoint>& dest, TimePoint now);

private:
    enum class State {
        Idle,
        Resolving,
        Handshaking,
        LoggingIn,
        Proving,
        LoggedIn,
        Backoff,
        Stopped
    };

    bool attemptActive() const;
    void beginAttempt(TimePoint now);
    void onResolveAnswer(const asio::error_code& error,
                         const asio::ip::udp::resolver::results_type& results, TimePoint now);
    void onResolved(const Endpoint& ep, TimePoint now);
    void startHandshake(TimePoint now);
    // Sends the handshake's current datagram; the next resend follows after gap.
    void sendHandshake(Duration gap, TimePoint now);
    void sendLoginStart(TimePoint now);
    // The timer's work in an attempt (its deadline and resends) and on the logged-in session,
    // and when each is next due.
    void attemptTimer(TimePoint now);
    void sessionTimer(TimePoint now);
    TimePoint attemptDeadline() const;
    // A login by itself that has heard nothing from its target yet, and has another to try.
    bool targetAnswerDue() const;
    TimePoint sessionDeadline() const;
    // Seals and sends; a session whose counters are used up is replaced by a new attempt.
    bool sendPayload(const proto::Bytes& payload, TimePoint now);
    void handleChallenge(proto::ByteView payload, TimePoint now);
    void handleResult(proto::ByteView payload, TimePoint now);
    // The server's reason, just before the LoginResult of a refusal: the refusal itself.
    void handleRefusal(proto::ByteView payload, TimePoint now);
    void succeed(const proto::LoginResult& result, TimePoint now);
    void redirect(const proto::LoginResult& result, TimePoint now);
    void heardFromServer(); // a CookieReply or a ServerResponse of this attempt's server
    // A login by itself whose target failed: the next target, or a wait for the first retry.
    void tryNextTarget(const std::string& reason, TimePoint now);
    // A front named a member in answer to a login by itself: the node logs in there, pinned.
    void followRedirect(const proto::LoginResult& result, TimePoint now);
    void handleMemberList(proto::ByteView payload);
    const ServerTarget& target() const { return m_targets.at(m_target); }
    void failAttempt(unsigned code, const std::string& reason, TimePoint now);
    void sessionLost(const std::string& reason, TimePoint now);
    void onSessionUnreachable(TimePoint now);
    // A Keepalive went out since the server was last heard, and nothing answered it yet.
    bool keepaliveUnanswered() const;
    // How long the session may be idle before a Keepalive: shorter where there is somewhere
    // else to go.
    Duration keepaliveIdle() const;
    void dropSession();
    void deliverIntro(proto::ByteView payload);
    void forgetCredentials();
    void notifyLoggedOut(const std::string& reason);

    // The stream (server_link_stream.cpp): where UDP to the server gets no answer, the attempt
    // goes on over TCP or TLS, and a session whose Keepalives go unanswered moves there.
    struct StreamTarget {
        HostPort addr;
        bool tls = false;
    };
    std::optional<StreamTarget> streamTarget() const;
    bool streamFallbackDue() const;
    std::optional<TimePoint> streamMoveAt() const;
    // why: the sentence that says what UDP did, for the log line.
    void startStream(bool forSession, const std::string& why);
    void connectStream(const Endpoint& to, const StreamTarget& target);
    void onStreamConnected(TimePoint now);
    void onStreamFrame(proto::ByteView datagram, TimePoint now);
    void onStreamClosed(const std::string& why, TimePoint now);
    void closeStream();
    void learnStream(const proto::StreamEndpoint& endpoint);
    // Datagrams to the server: over the stream once it is up, else over UDP.
    void sendToServer(proto::ByteView datagram);
    // Once the stream is up, UDP from the server is not listened to.
    bool ignoresUdp() const { return m_stream && m_streamUp && !m_deliveringStream; }
    void replyToRequest(unsigned code, const std::string& data);
    std::string userData() const;
    std::string serverText() const;

    // Chosen at Start and sent in every login, so that the server takes a login again after a
    // silence for this node's own (a resume: peers are not told it went away), and a login on
    // another node for the replacement that it is. 0 only when the system RNG failed.
    static std::uint64_t makeNodeId();

    NodeContext& m_ctx;
    const std::uint64_t m_nodeId;
    ServerConfig m_config;
    std::vector<std::string> m_candidates;
    Callbacks m_callbacks;
    asio::ip::udp::resolver m_resolver;

    State m_state = State::Idle;
    std::uint64_t m_generation = 0; // invalidates resolver answers of an abandoned attempt

    // Who logs in. The password lives only until SCRAM has derived ClientKey and ServerKey.
    std::string m_user;
    bool m_anonymous = false;
    SecretString m_password;
    std::optional<proto::ScramClientKeys> m_keys;
    bool m_relogin = false;                    // a successful login happened: log in again on loss
    std::optional<std::string> m_requestParam; // an OnReply is owed for this param

    // The attempt in progress.
    TimePoint m_deadline{};
    TimePoint m_resendAt{};
    Duration m_resendInterval{};
    bool m_heardInAttempt = false;
    // The server was named only by a redirect and has never answered: its handshakes are
    // counted (redirect_targets.h).
    bool m_unansweredTarget = false;
    std::size_t m_handshakesSent = 0;
    std::unique_ptr<proto::ServerHandshakeInitiator> m_handshake;
    proto::Bytes m_lastDatagram; // handshake datagram (clear)
    proto::Bytes m_lastPayload;  // login message, sealed again on each resend
    std::unique_ptr<proto::ScramClient> m_scram;
    proto::Digest m_binding{};

    // The session.
    std::uint32_t m_index = 0;
    Endpoint m_server;
    std::unique_ptr<proto::Transport> m_transport;
    std::optional<Endpoint> m_observed;
    TimePoint m_lastHeard{};
    TimePoint m_lastSent{};
    // SessionUnknown comes in clear, so anyone on the path can forge it: the session counts as
    // lost only when an authenticated Keepalive sent after it gets no answer by this time.
    std::optional<TimePoint> m_lossConfirmBy;
    TimePoint m_lossResendAt{};
    std::string m_lossHint;              // what the confirmation was about, for the log
    TimePoint m_lossHintsIgnoredUntil{}; // after a hint proved false, so forgeries cost little
    // Intros that came before the LoginResult they follow, which was lost or is late: the
    // server introduces only nodes that it has logged in. They are handed on once the login is
    // proven and dropped with the session; they hold pair keys, so they are wiped.
    std::vector<proto::Bytes> m_earlyIntros;
    // The redirect target's key fingerprint (hex), from a RedirectKey just before the
    // LoginResult of a redirect; forgotten with the attempt.
    std::string m_redirectKey;

    // Where the node logs in, and again by itself: each target with the key it must prove
    // (the configured server's is its ServerCfg pin or the key of the first login there).
    // The attempt's key is kept until the login succeeds.
    ServerTargets m_targets;
    std::size_t m_target = ServerTargets::kConfigured;
    TimePoint m_attemptStart{};
    proto::Digest m_attemptServerKey{};
    // A front's MemberList in this attempt, kept with the redirect for the node that follows.
    std::vector<proto::ListedMember> m_attemptMembers;
    TimePoint m_keepaliveSent{};       // the last Keepalive, resent while its ack is missing
    TimePoint m_keepaliveUnanswered{}; // the first Keepalive since the server was last heard

    TimePoint m_retryAt{};

    // The stream: one connection per attempt, or the one that a session moved to.
    asio::ip::tcp::resolver m_streamResolver;
    std::unique_ptr<ServerStream> m_stream;
    bool m_streamUp = false;
    bool m_streamForSession = false; // a path move of the logged-in session, not a new login
    bool m_streamTried = false;      // in this attempt, or since the session last heard
    bool m_deliveringStream = false;
    TimePoint m_streamAt{};      // the attempt's UDP has had no answer by then
    std::string m_streamFailure; // what became of this attempt's stream, for its reason
    std::optional<StreamTarget> m_learnedStream;          // StreamEndpoint of a login
    std::optional<proto::StreamEndpoint> m_offeredStream; // this attempt's, until it succeeds
    std::optional<TimePoint> m_unansweredSince;           // the first Keepalive still unanswered
};

} // namespace kw::node
