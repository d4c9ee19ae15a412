// Attacks on a real kwserver, one case each, with the outcome the server must keep: the attack
// gets no more than its stated bound, and legitimate users (an account user and an anonymous
// one, from another address) still log in and meet. Each case prints the figure it measured
// ("figure: ..."), so a run against an older server shows what changed.
#include "server_fixture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace kw::test {
namespace {

using proto::MessageType;

constexpr const char* kAttacker = "127.0.0.2";
constexpr const char* kPassword = "alice's password";

struct Target {
    TempDir dir;
    std::string db = dir.file("accounts.db");
    std::unique_ptr<KwServerProcess> server;
    int port() const { return server->port(); }
};

// The server's resident memory in KiB, from /proc.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void figure(const std::string& text) { std::cout << "figure: " << text << std::endl; }

// Intros received before the answer to a keepalive: everything sent before it has arrived.
std::vector<proto::Intro> introsUntilKeepalive(RawSession& s) {
    std::vector<proto::Intro> intros;
    s.send(proto::encodeEmpty(MessageType::Keepalive));
    for (;;) {
        auto payload = s.receive();
        if (!payload || proto::messageType(*payload) == MessageType::KeepaliveAck) return intros;
        proto::Intro intro;
        if (proto::decode(*payload, intro)) intros.push_back(std::move(intro));
    }
}

// One handshake round trip per socket, answered in order: the ServerResponse, if any, comes
// before the marker's CookieReply.
bool handshakeAccepted(UdpSocket& socket, int port, std::uint32_t index) {
    proto::ServerHandshakeInitiator hs;
    Bytes init;
    if (!hs.start(index, init)) return false;
    socket.sendTo(port, init);
    auto reply = socket.receive(3s);
    auto cookie = reply ? proto::ServerHandshakeInitiator::parseCookieReply(*reply, index)
                        : std::nullopt;
    if (!cookie || !hs.withCookie(*cookie, init)) return false;
    socket.sendTo(port, init);
    sendMarker(socket, port, kMarker);
    auto before = answersBeforeMarker(socket, kMarker);
    if (!before) return false;
    for (const auto& datagram : *before) {
        if (proto::packetType(datagram) == proto::PacketType::ServerResponse) return true;
    }
    return false;
}

int anonymousLogin(UdpSocket& socket, int port, const std::string& user, std::uint64_t nodeId = 0,
                   std::unique_ptr<RawSession>* keep = nullptr) {
    auto session = std::make_unique<RawSession>(socket, port);
    if (!session->handshake()) return -1;
    auto login = session->login(user, "", "kwConnectSvr", {}, nodeId);
    if (keep) *keep = std::move(session);
    return login.result ? login.result->code : -2;
}

// ---- the cases ------------------------------------------------------------------------------

// One host opening many source ports gets only its half-open share (16); the issue measured
// 9,998 half-open sessions from 1,300 ports of one host.
void halfOpenFloodFromManyPorts(Target& t) {
    std::vector<std::unique_ptr<UdpSocket>> ports;
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
        ports.push_back(std::make_unique<UdpSocket>(kAttacker));
        if (handshakeAccepted(*ports.back(), t.port(), 0x1000 + i)) ++accepted;
    }
    figure("half-open sessions made by one host from 100 ports: " + std::to_string(accepted));
    EXPECT_EQ(accepted, 16);
}

// Anonymous logins from one address with a generous per-source share fill 90% of the table
// at most: the rest stays for account logins.
void anonymousLoginsFillTheTable(Target& t) {
    UdpSocket socket(kAttacker);
    std::vector<std::unique_ptr<RawSession>> held(80);
    int admitted = 0, refused = 0;
    for (int i = 0; i < 80; ++i) {
        const int code = anonymousLogin(socket, t.port(), "flood" + std::to_string(i), 0, &held[i]);
        if (code == 0)
            ++admitted;
        else if (code == 6)
            ++refused;
    }
    figure("anonymous logins admitted with --max-sessions 60: " + std::to_string(admitted) +
           ", refused with code 6: " + std::to_string(refused));
    EXPECT_EQ(admitted, 54);
    EXPECT_EQ(refused, 26);
}

// One address holds at most --max-sessions-per-source sessions; the refusal is logged once per
// interval, not per packet.
void oneAddressHoldsItsShare(Target& t) {
    UdpSocket socket(kAttacker);
    std::vector<std::unique_ptr<RawSession>> held(22);
    int admitted = 0;
    for (int i = 0; i < 22; ++i) { // each refused handshake waits 3 s for its answer
        if (anonymousLogin(socket, t.port(), "many" + std::to_string(i), 0, &held[i]) == 0)
            ++admitted;
    }
    figure("sessions one address holds with --max-sessions-per-source 20: " +
           std::to_string(admitted));
    EXPECT_EQ(admitted, 20);
    ASSERT_TRUE(t.server->waitForLog("source 127.0.0.2 holds its 20 sessions"));
    const std::string log = t.server->log();
    EXPECT_EQ(log.find("holds its 20 sessions"), log.rfind("holds its 20 sessions"));
}

// Refused logins from one address are each answered with their code, however many: a refused
// session leaves the source's half-open share once it has its answer. Before, past 16
// refusals within 10 s the next handshakes got no answer at all (the half-open limit).
void refusalsFromOneAddressAreAnswered(Target& t) {
    UdpSocket socket(kAttacker);
    std::map<int, int> codes; // code -> count; -1 no handshake answer, -2 no login answer
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300 && codes[-1] + codes[-2] < 3; ++i)
        ++codes[anonymousLogin(socket, t.port(), "refused" + std::to_string(i))];
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figure("anonymous logins refused with code 8 of 300 from one address in " +
           std::to_string(seconds) + " s: " + std::to_string(codes[8]));
    EXPECT_EQ(codes[8], 300) << "unanswered: " << codes[-1] + codes[-2];
}

// Full watch lists: a session's list holds 32 names and 2048 bytes at most, so 400 sessions
// that each try 64 names (half of them 255 bytes long, filling the bytes; half 64 bytes long,
// filling the count) cost the server a few MB, not the 23 MB they did without the bound (the
// issue measured 1.1 GB for 5,000 sessions).
void fullWatchLists(Target& t) {
    const long before = residentKiB(t.server->pid());
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::unique_ptr<RawSession>> sessions;
    for (int i = 0; i < 400; ++i) {
        const std::string address = i < 200 ? "127.0.0.2" : "127.0.0.3";
        sockets.push_back(std::make_unique<UdpSocket>(address.c_str()));
        sessions.push_back(loggedIn(*sockets.back(), t.port(), "watcher" + std::to_string(i)));
        for (int n = 0; n < 64; ++n) {
            std::string name(i % 2 ? 64 : 255, 'a' + static_cast<char>(n % 26));
            name.replace(0, 8, std::to_string(10000000 + i * 64 + n));
            sessions.back()->send(proto::encode(proto::Connect{name, true}));
        }
    }
    for (auto& s : sessions) ASSERT_TRUE(introsUntilKeepalive(*s).empty());
    const long growth = residentKiB(t.server->pid()) - before;
    figure("server memory growth for 400 sessions with full watch lists: " +
           std::to_string(growth) + " KiB (" + std::to_string(growth / 400) + " KiB a session)");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep freed memory and pad every block: no figure to check.
    std::cout << "memory bound not checked: the server runs under a sanitizer" << std::endl;
#else
    EXPECT_LT(growth, 400 * 20); // the stated worst case, 20 KiB a session
#endif
}

// A requester asking for many online users gets 8 introductions at once, then one every 2 s:
// nobody can make every online node start probing at will.
void introductionFlood(Target& t) {
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::unique_ptr<RawSession>> targets;
    for (int i = 0; i < 20; ++i) {
        sockets.push_back(std::make_unique<UdpSocket>("127.0.0.3"));
        targets.push_back(loggedIn(*sockets.back(), t.port(), "target" + std::to_string(i)));
    }
    UdpSocket socket(kAttacker);
    auto requester = loggedIn(socket, t.port(), "requester");
    for (int i = 0; i < 20; ++i)
        requester->send(proto::encode(proto::Connect{"target" + std::to_string(i), true}));
    const auto intros = introsUntilKeepalive(*requester);
    figure("introductions one requester got for 20 online users in a burst: " +
           std::to_string(intros.size()));
    EXPECT_EQ(intros.size(), 8u);
}

// A captured packet of alice's sent on from the victim's address (as an on-path attacker can):
// the victim gets only path challenges, at most three times the bytes that came from its
// address, and alice's introductions keep going to alice (the issue measured 29 times).
void spoofedAddressRedirect(Target& t) {
    UdpSocket aliceSocket, victim("127.0.0.9");
    auto alice = loggedIn(aliceSocket, t.port(), "roamer");
    std::size_t sentFromVictim = 0;
    for (int i = 0; i < 5; ++i) {
        Bytes captured;
        ASSERT_TRUE(alice->transport().seal(proto::encodeEmpty(MessageType::Keepalive), captured));
        victim.sendTo(t.port(), captured); // the genuine one never reaches the server
        sentFromVictim += captured.size();
    }
    // Their answers went to alice's validated address.
    int acks = 0;
    while (acks < 5 && alice->receiveType(MessageType::KeepaliveAck)) ++acks;
    EXPECT_EQ(acks, 5);
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::unique_ptr<RawSession>> askers;
    // As many strangers as roamer's budget for anonymous strangers lets through at once.
    for (int i = 0; i < 8; ++i) {
        sockets.push_back(std::make_unique<UdpSocket>("127.0.0.3"));
        askers.push_back(loggedIn(*sockets.back(), t.port(), "asker" + std::to_string(i)));
        askers.back()->send(proto::encode(proto::Connect{"roamer", true}));
    }
    for (auto& asker : askers) EXPECT_EQ(introsUntilKeepalive(*asker).size(), 1u);
    std::size_t toVictim = 0;
    sendMarker(victim, t.port(), kMarker);
    auto before = answersBeforeMarker(victim, kMarker);
    ASSERT_TRUE(before);
    for (const auto& d : *before) toVictim += d.size();
    figure("bytes sent to a spoofed address per byte from it: " +
           std::to_string(static_cast<double>(toVictim) / static_cast<double>(sentFromVictim)));
    EXPECT_LE(toVictim, 3 * sentFromVictim);
    EXPECT_EQ(introsUntilKeepalive(*alice).size(), 8u) << "alice's intros still reach alice";
}

// Password guessing: a burst of wrong passwords from one address reaches the proof only a few
// times before the back-off holds it (code 6, no SCRAM work); failures are logged once in full
// and then as a summary line; the account's user, from elsewhere, logs in at once.
void passwordGuessing(Target& t) {
    int attempts = 0, proofs = 0, heldBack = 0;
    for (; attempts < 100; ++attempts) {
        UdpSocket port(kAttacker); // a fresh source port each time, as a guesser would
        RawSession s(port, t.port());
        if (!s.handshake()) break; // the half-open cap of the address
        auto login = s.login("alice", "guess" + std::to_string(attempts));
        if (login.challenge) ++proofs;
        if (login.result && login.result->code == 6) ++heldBack;
    }
    figure("wrong passwords checked in a burst from one address: " + std::to_string(proofs) +
           " of " + std::to_string(attempts) + " attempts admitted (" + std::to_string(heldBack) +
           " held back with code 6)");
    EXPECT_LE(proofs, 4);
    EXPECT_GE(heldBack, 1);
    UdpSocket home;
    loggedInWithPassword(home, t.port(), "alice", kPassword);
    EXPECT_TRUE(t.server->waitForLog("held-back logins for alice from 127.0.0.2", 15s));
    const std::string log = t.server->log();
    const std::string failure = "login alice (account) from 127.0.0.2";
    EXPECT_EQ(log.find(failure), log.rfind(failure)) << "one full line, then the summary";
}

// Guessing alice's password from 200 sources, two guesses each: the account's budget (30) is
// spent, then each source has its one try past it and is held back after that. alice, from a
// network she never logged in from (127.0.0.1, in the test's tail), still logs in; the issue
// measured code 6 for her.
void passwordGuessingFrom200Sources(Target& t) {
    int checked = 0, heldBack = 0;
    for (int round = 0; round < 2; ++round) {
        for (int source = 1; source <= 200; ++source) {
            UdpSocket socket(("127.0.2." + std::to_string(source)).c_str());
            RawSession s(socket, t.port());
            ASSERT_TRUE(s.handshake()) << source;
            auto login = s.login("alice", "guess" + std::to_string(round * 1000 + source));
            ASSERT_TRUE(login.result) << source;
            if (login.result->code == 9) ++checked;
            if (login.result->code == 6) ++heldBack;
        }
    }
    figure("wrong passwords for one account checked from 200 sources, 400 attempts: " +
           std::to_string(checked) + " (" + std::to_string(heldBack) + " held back with code 6)");
    EXPECT_EQ(checked, 200);
    EXPECT_EQ(heldBack, 200);
}

// Without a password nothing proves who is online: an anonymous login of an online name from
// another node makes the server ask the online session whether its node lives. A node that
// answers keeps the name, and the login is refused with code 8 and its reason; one that does
// not (it crashed and came back under a new node id) loses it at once instead of after 30 s of
// silence. The same node (same nodeId) still resumes without a check.
void anonymousNameTakeover(Target& t) {
    UdpSocket home, thief(kAttacker), moved, later;
    std::unique_ptr<RawSession> victim;
    ASSERT_EQ(anonymousLogin(home, t.port(), "carol", 0x5555, &victim), 0);
    for (std::uint64_t nodeId : {std::uint64_t{0x6666}, std::uint64_t{0}}) {
        SCOPED_TRACE(nodeId);
        RawSession attempt(thief, t.port());
        ASSERT_TRUE(attempt.handshake());
        proto::LoginStart start;
        start.object = "kwConnectSvr";
        start.anonymous = true;
        start.user = "carol";
        start.nodeId = nodeId;
        attempt.send(proto::encode(start));
        // carol's node is alive and answers the check, as every node must (section 8.5).
        auto challengePayload = victim->receiveType(MessageType::PathChallenge);
        proto::PathChallenge challenge;
        ASSERT_TRUE(challengePayload && proto::decode(*challengePayload, challenge));
        victim->send(proto::encode(proto::PathResponse{challenge.token}));
        auto refusedPayload = attempt.receiveType(MessageType::LoginRefused);
        proto::LoginRefused refused;
        ASSERT_TRUE(refusedPayload && proto::decode(*refusedPayload, refused));
        EXPECT_EQ(refused.code, 8);
        EXPECT_EQ(refused.reason, "that name is online from another node");
        auto resultPayload = attempt.receiveType(MessageType::LoginResult);
        proto::LoginResult result;
        ASSERT_TRUE(resultPayload && proto::decode(*resultPayload, result));
        EXPECT_EQ(result.code, 8) << "an older node reads the same refusal";
    }
    figure(
        "anonymous takeover of an online name whose node answers: code 8 (other node and no "
        "node id)");
    EXPECT_TRUE(introsUntilKeepalive(*victim).empty()) << "carol's session is still hers";
    EXPECT_TRUE(
        t.server->waitForLog("that name is online from another node (and its node answered)"));
    std::unique_ptr<RawSession> resumed;
    EXPECT_EQ(anonymousLogin(moved, t.port(), "carol", 0x5555, &resumed), 0);
    EXPECT_TRUE(t.server->waitForLog("resumed carol"));
    // The resumed session's raw node answers nothing now, as a crashed node would not.
    EXPECT_EQ(anonymousLogin(later, t.port(), "carol", 0x7777), 0);
    EXPECT_TRUE(
        t.server->waitForLog("did not answer a liveness check; the new login takes the name"));
    EXPECT_TRUE(resumed->receiveType(MessageType::Replaced)) << "the silent session is told";
}

// The longest names and candidates still make introductions that fit one datagram; names as
// candidates are not passed on.
void largestIntroduction(Target& t) {
    const std::string a(255, 'a'), b(255, 'b');
    const std::string v6 = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535";
    std::vector<std::string> candidates(6, v6);
    candidates.push_back("some.host.name.example:80");
    candidates.push_back(std::string(200, '1') + ":80");
    UdpSocket sa, sb("127.0.0.3");
    auto first = loggedIn(sa, t.port(), a, candidates);
    auto second = loggedIn(sb, t.port(), b, candidates);
    first->send(proto::encode(proto::Connect{b, true}));
    auto toFirst = introsUntilKeepalive(*first);
    auto toSecond = introsUntilKeepalive(*second);
    ASSERT_EQ(toFirst.size(), 1u);
    ASSERT_EQ(toSecond.size(), 1u);
    EXPECT_EQ(toFirst[0].endpoints.size(), 2u) << "observed, then the one distinct IP literal";
    EXPECT_FALSE(toFirst[0].turnUser.empty()) << "TURN credentials for a 255-byte name too";
    const std::size_t size = proto::encode(toFirst[0]).size() + proto::kDataOverhead;
    figure("largest introduction: " + std::to_string(size) + " bytes on the wire");
    EXPECT_LE(size, proto::kMaxDatagram);
}

// Messages of one type that arrive before the answer to a keepalive, unacknowledged.
std::vector<Bytes> untilKeepalive(RawSession& s, MessageType type) {
    std::vector<Bytes> out;
    s.send(proto::encodeEmpty(MessageType::Keepalive));
    for (;;) {
        auto payload = s.receive();
        if (!payload || proto::messageType(*payload) == MessageType::KeepaliveAck) return out;
        if (proto::messageType(*payload) == type) out.push_back(std::move(*payload));
    }
}

std::size_t wireBytes(const std::vector<Bytes>& payloads) {
    std::size_t n = 0;
    for (const auto& p : payloads) n += p.size() + proto::kDataOverhead;
    return n;
}

// A stranger floods its victim with CandidateOffers, for their introduction and for made-up
// ids: only the pair's live introduction is forwarded, 8 offers at most (the issue measured
// one PeerCandidates per offer, 5,000 of them).
void candidateOfferFlood(Target& t) {
    UdpSocket es(kAttacker), vs("127.0.0.3");
    auto eve = loggedIn(es, t.port(), "eve");
    auto vic = loggedIn(vs, t.port(), "vic");
    eve->send(proto::encode(proto::Connect{"vic", true}));
    const auto toEve = introsUntilKeepalive(*eve);
    ASSERT_EQ(toEve.size(), 1u);
    ASSERT_EQ(introsUntilKeepalive(*vic).size(), 1u);
    std::size_t offerBytes = 0;
    const int offers = 200;
    for (int i = 0; i < offers; ++i) {
        const std::uint64_t id = i % 2 ? toEve[0].introId : 0x5eed0000u + i;
        const Bytes offer = proto::encode(
            proto::CandidateOffer{id, "vic", {"198.51.100.9:" + std::to_string(i)}});
        offerBytes += offer.size() + proto::kDataOverhead;
        eve->send(offer);
    }
    untilKeepalive(*eve, MessageType::KeepaliveAck); // the server has read every offer
    const auto forwarded = untilKeepalive(*vic, MessageType::PeerCandidates);
    figure("PeerCandidates at the victim from " + std::to_string(offers) + " offers (" +
           std::to_string(offerBytes) + " B): " + std::to_string(forwarded.size()) + " (" +
           std::to_string(wireBytes(forwarded)) + " B)");
    EXPECT_EQ(forwarded.size(), 8u);
    for (const auto& p : forwarded) {
        proto::PeerCandidates m;
        ASSERT_TRUE(proto::decode(p, m));
        EXPECT_EQ(m.introId, toEve[0].introId) << "only the pair's live introduction";
    }
}

// Forty anonymous sessions on one host ask for the same user, which acknowledges nothing: it
// receives the introductions of its budget for anonymous strangers, and an account user still
// reaches it (the issue measured 2,000 Intros, 1.13 MB, from 200 sessions).
void strangerIntroductionFlood(Target& t) {
    UdpSocket vs("127.0.0.3");
    auto vic = loggedIn(vs, t.port(), "vic");
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::vector<std::unique_ptr<RawSession>> strangers;
    std::size_t connectBytes = 0;
    for (int i = 0; i < 40; ++i) {
        sockets.push_back(std::make_unique<UdpSocket>(kAttacker));
        strangers.push_back(loggedIn(*sockets.back(), t.port(), "stranger" + std::to_string(i)));
        const Bytes connect = proto::encode(proto::Connect{"vic", true});
        connectBytes += connect.size() + proto::kDataOverhead;
        strangers.back()->send(connect);
    }
    for (auto& s : strangers) untilKeepalive(*s, MessageType::KeepaliveAck);
    const auto intros = untilKeepalive(*vic, MessageType::Intro);
    figure("Intros at the victim from 40 anonymous strangers' Connects (" +
           std::to_string(connectBytes) + " B): " + std::to_string(intros.size()) + " (" +
           std::to_string(wireBytes(intros)) + " B, each resent 5 times unacknowledged)");
    EXPECT_EQ(intros.size(), 8u);

    UdpSocket ds("127.0.0.1");
    auto dave = loggedInWithPassword(ds, t.port(), "dave", kPassword, 0xda7e);
    dave->send(proto::encode(proto::Connect{"vic", true}));
    EXPECT_EQ(introsUntilKeepalive(*dave).size(), 1u) << "account strangers have their own budget";
    // With several event loops the victim's own loop may answer its Keepalive before the
    // home loop's Intro has passed through it, so the victim asks again until it has one.
    bool reached = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!reached && std::chrono::steady_clock::now() < giveUp) {
        for (const auto& p : untilKeepalive(*vic, MessageType::Intro)) {
            proto::Intro intro;
            reached |= proto::decode(p, intro) && intro.user == "dave";
        }
    }
    EXPECT_TRUE(reached);
}

// Anonymous logins from one host collect relay credentials through introductions: every pair
// names the host, not the name the login chose, so coturn's user-quota counts them as one user;
// none with --no-anonymous-relay. An account user gets its own pair, named after it, reused
// while it has time left (the issue measured a fresh 24-hour pair, named after whatever name
// the login chose, in every introduction).
void relayCredentialHoarding(Target& t, bool anonymousRelay) {
    UdpSocket vs("127.0.0.3");
    auto vic = loggedInWithPassword(vs, t.port(), "dave", kPassword, 0xda7e);
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    std::set<std::string> pairs;
    std::vector<std::unique_ptr<RawSession>> hoarders;
    for (int i = 0; i < 13; ++i) {
        sockets.push_back(std::make_unique<UdpSocket>(kAttacker));
        hoarders.push_back(loggedIn(*sockets.back(), t.port(), "hoarder" + std::to_string(i)));
        hoarders.back()->send(proto::encode(proto::Connect{"dave", true}));
        for (const auto& intro : introsUntilKeepalive(*hoarders.back()))
            if (!intro.turnUser.empty()) pairs.insert(intro.turnUser);
    }
    std::set<std::string> names;
    for (const auto& pair : pairs) names.insert(pair.substr(pair.find(':') + 1));
    figure(std::string("relay credentials 13 anonymous logins on one host collected") +
           (anonymousRelay ? "" : " with --no-anonymous-relay") + ": " +
           std::to_string(pairs.size()) + " pairs under " + std::to_string(names.size()) +
           " coturn user names");
    if (anonymousRelay) {
        EXPECT_FALSE(pairs.empty());
        ASSERT_EQ(names.size(), 1u) << "one name for the host";
        EXPECT_EQ(names.begin()->rfind("anon-", 0), 0u) << *names.begin();
    } else {
        EXPECT_TRUE(pairs.empty());
    }
    const auto toDave = introsUntilKeepalive(*vic);
    ASSERT_FALSE(toDave.empty());
    const std::string& user = toDave.back().turnUser;
    const auto colon = user.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(user.substr(colon + 1), "dave") << "named after the session's user";
    const auto unixNow = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const auto lifetime = std::stoll(user.substr(0, colon)) - unixNow;
    EXPECT_GE(lifetime, 10 * 60 - 5);
    EXPECT_LE(lifetime, 30 * 60);
    std::set<std::string> daves;
    for (const auto& intro : toDave) daves.insert(intro.turnUser);
    EXPECT_EQ(daves.size(), 1u) << "one pair per session while it has time left";
}

// Handshakes that keep the table's last slots half-open: four sources, each with a cookie for
// four ports, send ServerInits at about 1,000 a second (a new sender index each, no key work of
// their own) while anonymous sessions fill the anonymous share. An account login from another
// address still gets its session on the first try: the flood holds the half-open share at
// most, and a handshake beyond it takes the place of a flood's half-open session. Before, the
// table stayed full and the issue measured 2 logins of 5.
class HandshakeFlood {
public:
    explicit HandshakeFlood(int port) : m_port(port) {
        for (const char* address : {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
            for (int i = 0; i < 4; ++i) {
                auto socket = std::make_unique<UdpSocket>(address);
                proto::ServerHandshakeInitiator hs;
                Bytes init;
                const std::uint32_t index = 0x5000 + static_cast<std::uint32_t>(m_ports.size());
                if (!hs.start(index, init)) continue;
                socket->sendTo(port, init);
                auto reply = socket->receive(3s);
                auto cookie = reply
                                  ? proto::ServerHandshakeInitiator::parseCookieReply(*reply, index)
                                  : std::nullopt;
                if (!cookie || !hs.withCookie(*cookie, init)) continue;
                const auto parsed = proto::parseServerInit(init);
                if (!parsed) continue;
                m_ports.push_back({std::move(socket), parsed->ephemeral, *cookie});
            }
        }
        m_thread = std::thread([this] { run(); });
    }
    ~HandshakeFlood() {
        m_stop = true;
        m_thread.join();
    }
    std::size_t ports() const { return m_ports.size(); }
    std::size_t sent() const { return m_sent; }
    // ServerResponses the flood got back: half-open sessions it made.
    std::size_t answered() const { return m_answered; }

private:
    struct Port {
        std::unique_ptr<UdpSocket> socket;
        proto::EcPublic ephemeral;
        proto::Cookie cookie;
    };
    void run() {
        const auto end = std::chrono::steady_clock::now() + 20s; // bounded whatever the test does
        auto next = std::chrono::steady_clock::now();
        std::uint32_t sender = 0x100000;
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            for (auto& port : m_ports) {
                port.socket->sendTo(m_port, serverInit(++sender, port.ephemeral, port.cookie));
                ++m_sent;
                while (auto answer = port.socket->receive(0ms)) {
                    if (proto::packetType(*answer) == proto::PacketType::ServerResponse)
                        ++m_answered;
                }
            }
            next += 16ms; // 16 ports: about 1,000 datagrams a second
            std::this_thread::sleep_until(next);
        }
    }
    int m_port;
    std::vector<Port> m_ports;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0}, m_answered{0};
    std::thread m_thread;
};

void halfOpenLockout(Target& t) {
    UdpSocket socket(kAttacker);
    std::vector<std::unique_ptr<RawSession>> held;
    for (int i = 0; i < 360; ++i) { // the anonymous share of --max-sessions 400
        held.emplace_back();
        ASSERT_EQ(anonymousLogin(socket, t.port(), "idle" + std::to_string(i), 0, &held.back()), 0)
            << i;
    }
    HandshakeFlood flood(t.port());
    ASSERT_EQ(flood.ports(), 16u);
    // The flood holds every half-open slot it can (the half-open share, 20, of the 40 that the
    // anonymous share leaves; before, all 40) and has gone on for about a second.
    const auto filled = std::chrono::steady_clock::now() + 5s;
    while ((flood.answered() < 20 || flood.sent() < 1000) &&
           std::chrono::steady_clock::now() < filled)
        std::this_thread::yield();
    ASSERT_GE(flood.answered(), 20u);
    UdpSocket home;
    RawSession alice(home, t.port());
    const auto start = std::chrono::steady_clock::now();
    const bool handshake = alice.handshake();
    const auto login = handshake ? alice.login("alice", kPassword) : RawSession::Login{};
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    figure("account login on the first try during a flood of " + std::to_string(flood.sent()) +
           " ServerInits with valid cookies (" + std::to_string(flood.answered()) +
           " half-open sessions made): " +
           (login.result && login.result->code == 0 ? "logged in" : "failed") + " after " +
           std::to_string(took.count()) + " ms");
    ASSERT_TRUE(handshake) << "the full table refused alice's handshake";
    ASSERT_TRUE(login.result);
    EXPECT_EQ(login.result->code, 0);
}

struct AttackCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Target&)> attack;
    bool anonymousLeft = true; // false: the attack fills the anonymous share by design
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class Attack : public ::testing::TestWithParam<AttackCase> {};

TEST_P(Attack, FailsAndLegitimateUsersStillMeet) {
    Target t;
    std::ofstream(t.dir.file("turn-secret")) << "a coturn secret\n";
    // The attacker proves its addresses: every handshake here needs its cookie.
    std::vector<std::string> args{"--db", t.db, "--always-cookie"};
    for (const std::string& arg : GetParam().args)
        args.push_back(arg.front() == '@' ? t.dir.file(arg.substr(1)) : arg); // @file: in t.dir
    t.server = std::make_unique<KwServerProcess>(args);
    addUser(t.db, "alice", kPassword);
    addUser(t.db, "dave", kPassword);
    GetParam().attack(t);
    if (::testing::Test::HasFatalFailure()) return;

    // Legitimate users from 127.0.0.1: an account user and an anonymous one meet.
    UdpSocket aliceSocket("127.0.0.1"), daveSocket("127.0.0.1");
    auto alice = loggedInWithPassword(aliceSocket, t.port(), "alice", kPassword, 0xa11ce);
    auto dave = GetParam().anonymousLeft
                    ? loggedIn(daveSocket, t.port(), "erin", {}, 0xe1e1)
                    : loggedInWithPassword(daveSocket, t.port(), "dave", kPassword, 0xda7e);
    dave->send(proto::encode(proto::Connect{"alice", true}));
    EXPECT_EQ(introsUntilKeepalive(*dave).size(), 1u);
    EXPECT_EQ(introsUntilKeepalive(*alice).size(), 1u);
    EXPECT_TRUE(t.server->running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Attack,
    ::testing::Values(
        // On one thread every answer keeps its order, which handshakeAccepted's marker needs;
        // key_work_test.cpp checks the same limit with the key pool.
        AttackCase{"HalfOpenFloodFromManyPorts", {"--threads", "1"}, halfOpenFloodFromManyPorts},
        AttackCase{"AnonymousLoginsFillTheTable",
                   {"--max-sessions", "60", "--max-sessions-per-source", "1000"},
                   anonymousLoginsFillTheTable,
                   false},
        AttackCase{"OneAddressHoldsItsShare",
                   {"--max-sessions-per-source", "20"},
                   oneAddressHoldsItsShare},
        AttackCase{"HalfOpenLockout",
                   {"--max-sessions", "400", "--max-sessions-per-source", "1000"},
                   halfOpenLockout,
                   false},
        AttackCase{"FullWatchLists", {}, fullWatchLists},
        AttackCase{"RefusalsFromOneAddressAreAnswered",
                   {"--no-anonymous"},
                   refusalsFromOneAddressAreAnswered,
                   false},
        AttackCase{"IntroductionFlood", {}, introductionFlood},
        AttackCase{"SpoofedAddressRedirect", {}, spoofedAddressRedirect},
        AttackCase{"PasswordGuessing", {}, passwordGuessing},
        AttackCase{"PasswordGuessingFrom200Sources", {}, passwordGuessingFrom200Sources},
        AttackCase{"AnonymousNameTakeover", {}, anonymousNameTakeover},
        AttackCase{"CandidateOfferFlood", {}, candidateOfferFlood},
        AttackCase{"StrangerIntroductionFlood", {}, strangerIntroductionFlood},
        AttackCase{"RelayCredentialHoarding",
                   {"--turn-secret-file", "@turn-secret"},
                   [](Target& t) { relayCredentialHoarding(t, true); }},
        AttackCase{"RelayCredentialHoardingNoAnonymousRelay",
                   {"--turn-secret-file", "@turn-secret", "--no-anonymous-relay"},
                   [](Target& t) { relayCredentialHoarding(t, false); }},
        AttackCase{"LargestIntroduction",
                   {"--turn-secret-file", "@turn-secret"},
                   largestIntroduction}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kw::test
