// The TURN client's allocation on an injected clock, against a scripted relay: the credential
// rounds, the exact retransmission schedule, refresh times, each error and its reason, stop.
#include "turn_script.h"

namespace kw::node {
namespace {

using namespace test;

// ---- allocation and credentials -----------------------------------------------------------

TEST_F(TurnScript, FirstAllocateIsBareThenSignedAfterThe401) {
    turn.start(now);
    const auto first = expectRequest(stun::Method::Allocate);
    // Protocol number 17, UDP, sits in the top byte of the 32-bit value; the other three bytes are
    // zero.
    EXPECT_EQ(first.message.u32(stun::attr::RequestedTransport), 17u << 24);
    EXPECT_FALSE(first.message.find(stun::attr::Username));
    EXPECT_FALSE(first.message.integrityOffset);
    challenge(first);
    const auto second = expectRequest(stun::Method::Allocate);
    // The 401 ended the first transaction. The signed request is a new one, so a late answer to
    // the bare Allocate cannot be taken for an answer to it.
    EXPECT_NE(second.message.id, first.message.id);
    EXPECT_EQ(second.message.u32(stun::attr::RequestedTransport), 17u << 24);
    expectSigned(second);
    // Sending the signed request is not enough: the client counts as allocated only once the
    // success arrives.
    EXPECT_FALSE(turn.allocated());
    replySuccess(second, [&](stun::Message& m) {
        m.addXorAddress(stun::attr::XorRelayedAddress, addressOf(kRelayed));
        m.addXorAddress(stun::attr::XorMappedAddress, addressOf(kMapped));
        m.addU32(stun::attr::Lifetime, 600);
    });
    EXPECT_TRUE(turn.allocated());
    EXPECT_EQ(relayed, kRelayed);
    EXPECT_EQ(mapped, kMapped);
    EXPECT_EQ(turn.relayedAddress(), kRelayed);
    EXPECT_EQ(allocations, 1);
    turn.start(now); // already allocated: nothing
    EXPECT_TRUE(sent().empty());
}

// The address of the relay is fixed when a client is built, so each case builds its own client and
// context instead of using the shared fixture.
TEST(TurnAddressFamily, FollowsTheRelaysOwnFamilyWhereThePairIsRefused) {
    // RFC 8656 section 7.2: every Allocate asks for IPv4 and IPv6 (ADDITIONAL-ADDRESS-FAMILY,
    // never with REQUESTED-ADDRESS-FAMILY); a relay that refuses the pair (440) is asked for
    // one relayed address, of its own family (section 7.1: IPv4 unless asked for IPv6).
    const struct {
        const char* server;
        std::optional<std::uint32_t> family;
    } cases[] = {{"127.0.0.1", std::nullopt},
                 {"::1", 0x02000000u},
                 {"::ffff:127.0.0.1", std::nullopt}};
    for (const auto& c : cases) {
        FakeContext ctx;
        TurnClient turn(ctx,
                        TurnServerConfig{Endpoint(asio::ip::make_address(c.server), 3478), kUser,
                                         kPassword},
                        {});
        turn.start(TimePoint{});
        ASSERT_EQ(ctx.sent.size(), 1u) << c.server;
        const auto first = stun::decode(ctx.sent[0].datagram);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->u32(stun::attr::AdditionalAddressFamily), 0x02000000u) << c.server;
        EXPECT_EQ(first->u32(stun::attr::RequestedAddressFamily), std::nullopt) << c.server;
        stun::Message refusal;
        refusal.method = stun::Method::Allocate;
        refusal.cls = stun::Class::Error;
        refusal.id = first->id;
        // This refusal answers the bare Allocate, so it carries no MESSAGE-INTEGRITY and still has
        // to be acted on: no key exists yet that could have signed it.
        refusal.addErrorCode(440, "Address Family not Supported");
        turn.onDatagram(stun::encode(refusal), TimePoint{});
        // The second request leaves at once, with the clock unmoved.
        ASSERT_EQ(ctx.sent.size(), 2u) << c.server;
        const auto second = stun::decode(ctx.sent[1].datagram);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->u32(stun::attr::AdditionalAddressFamily), std::nullopt) << c.server;
        EXPECT_EQ(second->u32(stun::attr::RequestedAddressFamily), c.family) << c.server;
        // The client goes on with one family but keeps the relay's code, so that the lack of the
        // other can be explained later.
        EXPECT_NE(turn.familyProblem().find("440"), std::string::npos) << c.server;
    }
}

// A dual allocation: both relayed addresses, the relay's own family first; a permission for a
// peer of a family that the allocation lacks is not asked for (the relay would answer 443),
// and ADDRESS-ERROR-CODE says why.
TEST_F(TurnScript, TwoRelayedAddressesOneFamilyMissing) {
    const Endpoint relayedV6(asio::ip::make_address("2001:db8::1"), 50124);
    const Endpoint peerV6(asio::ip::make_address("2001:db8::2"), 4000);
    const struct {
        const char* name;
        bool v6Given;
    } cases[] = {{"both families", true}, {"IPv4 only", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A client of its own per case, on the context that the fixture shares, so ctx.sent keeps
        // growing from case to case.
        TurnClient client{ctx, TurnServerConfig{kServer, kUser, kPassword}, callbacks()};
        // Marks everything sent so far as read, so that the fixture does not take datagrams of an
        // earlier client for new ones.
        read = ctx.sent.size();
        client.start(now);
        // Takes the newest datagram, so it must be called right after the step that makes the
        // client send; otherwise it returns an older request.
        auto sentNow = [&] {
            auto d = stun::decode(ctx.sent.back().datagram);
            read = ctx.sent.size();
            return *d;
        };
        stun::Message r = sentNow();
        // Answers whatever request r holds at the time of the call. r is captured by reference and
        // has to be replaced by the signed Allocate before the second answer, or the transaction
        // id would not match.
        auto answer = [&](stun::Class cls, const std::function<void(stun::Message&)>& fill,
                          bool sign) {
            stun::Message m;
            m.method = r.method;
            m.cls = cls;
            m.id = r.id;
            fill(m);
            const auto key = stun::longTermKey(kUser, kRealm, kPassword);
            // The 401 goes out unsigned because the key depends on the realm, which the client
            // learns from that very message. The success has to be signed, or it would be ignored.
            client.onDatagram(sign ? stun::encode(m, proto::ByteView(key)) : stun::encode(m), now);
        };
        answer(
            stun::Class::Error,
            [&](stun::Message& m) {
                m.addErrorCode(401, "Unauthorized");
                m.addString(stun::attr::Realm, kRealm);
                m.addString(stun::attr::Nonce, nonce);
            },
            false);
        r = sentNow();
        answer(
            stun::Class::Success,
            [&](stun::Message& m) {
                m.addXorAddress(stun::attr::XorRelayedAddress, addressOf(kRelayed));
                if (c.v6Given) {
                    m.addXorAddress(stun::attr::XorRelayedAddress, addressOf(relayedV6));
                } else {
                    const std::string phrase = "Address Family not Supported";
                    // Family 2 (IPv6), a reserved byte, then the code as hundreds and rest: 4 and
                    // 40 stand for 440. The phrase follows without a terminator.
                    proto::Bytes value{0x02, 0, 4, 40};
                    value.insert(value.end(), phrase.begin(), phrase.end());
                    m.addBytes(stun::attr::AddressErrorCode, value);
                }
                m.addXorAddress(stun::attr::XorMappedAddress, addressOf(kMapped));
            },
            true);
        // The error for one family does not spoil the allocation: the address that was given is
        // enough.
        ASSERT_TRUE(client.allocated());
        const auto all = client.relayedAddresses();
        ASSERT_EQ(all.size(), c.v6Given ? 2u : 1u);
        EXPECT_EQ(all[0], kRelayed);
        if (c.v6Given) {
            EXPECT_EQ(all[1], relayedV6);
        }
        // Counted as a difference, since the shared context already holds the datagrams of the
        // login and of earlier cases.
        const std::size_t before = ctx.sent.size();
        client.permit(peerV6, now);
        EXPECT_EQ(ctx.sent.size(), before + (c.v6Given ? 1u : 0u))
            << "a CreatePermission only where the allocation has the peer's family";
        if (!c.v6Given) {
            EXPECT_NE(client.familyProblem().find("440"), std::string::npos);
        }
        read = ctx.sent.size();
    }
}

// Sends three wrong answers to the pending Allocate and then the right one. None of the wrong ones
// may complete the transaction, fail it or stop its retransmissions.
TEST_F(TurnScript, ResponsesThatAreNotProvenAreIgnored) {
    turn.start(now);
    challenge(expectRequest(stun::Method::Allocate));
    const auto r = expectRequest(stun::Method::Allocate);
    const auto success = [&](stun::Message& m) {
        m.addXorAddress(stun::attr::XorRelayedAddress, addressOf(kRelayed));
    };
    reply(r, stun::Class::Success, success, false); // no MESSAGE-INTEGRITY
    // Signed with the right key but with one bit of the transaction id changed, so only the id
    // tells it apart from a good answer.
    Request other = r;
    other.message.id[0] ^= 1;
    replySuccess(other, success);                         // not our transaction
    // Three bytes are less than the 20-byte header of a STUN message.
    turn.onDatagram(proto::Bytes{0x01, 0x01, 0x00}, now); // not STUN at all
    EXPECT_FALSE(turn.allocated());
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(runUntil(now + 500ms, now), std::vector<Duration>{500ms}); // still retransmitting
    // Byte for byte the request from before, which shows that the wrong answers did not make the
    // client start over.
    EXPECT_EQ(sent(), std::vector<proto::Bytes>{r.wire});
    replySuccess(r, success);
    EXPECT_TRUE(turn.allocated());
}

TEST_F(TurnScript, StaleNonceIsRetriedWithTheNewNonce) {
    allocate();
    EXPECT_EQ(runUntil(allocatedAt + 300s, allocatedAt), std::vector<Duration>{300s});
    const auto refresh = expectRequest(stun::Method::Refresh);
    expectSigned(refresh);
    // Set before the reply, because both the 438 and the next expectSigned use this field: the
    // retry must be signed with the nonce that the refusal carried.
    nonce = "nonce-2";
    replyError(refresh, 438, "Stale Nonce",
               [&](stun::Message& m) { m.addString(stun::attr::Nonce, nonce); });
    const auto again = expectRequest(stun::Method::Refresh);
    expectSigned(again); // with nonce-2
    replySuccess(again, [](stun::Message& m) { m.addU32(stun::attr::Lifetime, 600); });
    EXPECT_TRUE(failures.empty());
    // Later requests keep the new nonce.
    turn.permit(kPeer, now);
    // Shows that the nonce was stored for the allocation and not only used for the one retry.
    expectSigned(expectRequest(stun::Method::CreatePermission));
}

// A relay that finds every nonce stale must not keep the client busy for ever. The first Refresh
// and three retries are refused; the fourth 438 ends the allocation.
TEST_F(TurnScript, EndlessStaleNoncesFail) {
    allocate();
    EXPECT_EQ(runUntil(allocatedAt + 300s, allocatedAt), std::vector<Duration>{300s});
    for (int i = 0; i < 4; ++i) {
        const auto r = expectRequest(stun::Method::Refresh);
        // A different nonce each time, so it is the number of refusals that ends the loop and not
        // the repetition of a nonce.
        nonce = "nonce-" + std::to_string(i + 2);
        replyError(r, 438, "Stale Nonce",
                   [&](stun::Message& m) { m.addString(stun::attr::Nonce, nonce); });
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "the relay 127.0.0.1:3478 refused to refresh the allocation: 438 Stale Nonce");
    EXPECT_FALSE(turn.allocated());
}

// An error answer to Allocate and the end of the reason that it must produce. A code of 0 stands
// for an error response without an error code.
struct RefusalCase {
    const char* name;
    bool afterChallenge; // the error answers the signed Allocate
    unsigned code;
    std::string phrase;
    std::string reason;
};

class TurnRefusal : public TurnScript, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TurnRefusal, NamesTheRelayAndWhatItSaid) {
    const auto& c = GetParam();
    turn.start(now);
    // Replaced by the signed request where the case wants one, so the reply below always answers
    // the latest transaction.
    auto r = expectRequest(stun::Method::Allocate);
    if (c.afterChallenge) {
        challenge(r);
        r = expectRequest(stun::Method::Allocate);
    }
    if (c.code == 0)
        reply(
            r, stun::Class::Error, [](stun::Message&) {}, false);
    else
        replyError(r, c.code, c.phrase);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "the relay 127.0.0.1:3478 refused the allocation: " + c.reason);
    EXPECT_FALSE(turn.allocated());
    // No deadline and no datagrams: after a refusal the client stays idle until start() is called
    // again.
    EXPECT_FALSE(turn.nextDeadline()) << "an idle client needs no timer";
    EXPECT_TRUE(runUntil(now + 60s, now).empty()) << "an idle client sends nothing";
}

// A 401 is final in two ways: after a signed request it means that the credentials are wrong, and
// without a realm there is nothing to build a key from. The phrase comes from the relay and ends
// up in the log, so control characters are removed ("\r\n" and the escape byte vanish, "[31m"
// stays as plain text) and 200 characters are cut to 64.
INSTANTIATE_TEST_SUITE_P(
    Errors, TurnRefusal,
    ::testing::Values(
        RefusalCase{"wrong_password", true, 401, "Unauthorized", "401 Unauthorized"},
        RefusalCase{"no_realm_in_401", false, 401, "Unauthorized", "401 Unauthorized"},
        RefusalCase{"forbidden", true, 403, "Forbidden", "403 Forbidden"},
        RefusalCase{"quota", true, 486, "Allocation Quota Reached", "486 Allocation Quota Reached"},
        RefusalCase{"unsupported_transport", true, 442, "Unsupported Transport Protocol",
                    "442 Unsupported Transport Protocol"},
        RefusalCase{"no_error_code", true, 0, "", "an error without a code"},
        RefusalCase{"control_characters", true, 508, "Insufficient\r\n\x1b[31mCapacity",
                    "508 Insufficient[31mCapacity"},
        RefusalCase{"long_phrase", true, 500, std::string(200, 'x'),
                    "500 " + std::string(64, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TurnScript, MismatchedAllocationIsRetriedThreeTimesThenFails) {
    turn.start(now);
    challenge(expectRequest(stun::Method::Allocate));
    Request r = expectRequest(stun::Method::Allocate);
    // Three rounds of refusal and retry. The fourth 437, after the loop, is the one that is
    // reported.
    for (int retry = 0; retry < 3; ++retry) {
        replyError(r, 437, "Allocation Mismatch");
        const TimePoint repliedAt = now;
        // Each retry a second after the 437, as a new transaction.
        EXPECT_EQ(runUntil(repliedAt + 1s, repliedAt), std::vector<Duration>{1s});
        const auto m = stun::decode(ctx.sent.back().datagram);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->method, stun::Method::Allocate);
        EXPECT_NE(m->id, r.message.id);
        // The next 437 has to carry the id of the retry; with the old request it would belong to
        // no open transaction and be ignored.
        r = Request{ctx.sent.back().datagram, *m};
        expectSigned(r);
    }
    EXPECT_TRUE(failures.empty());
    replyError(r, 437, "Allocation Mismatch");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "the relay 127.0.0.1:3478 refused the allocation: 437 Allocation Mismatch");
}

TEST_F(TurnScript, UnknownRequiredAttributeFailsTheTransaction) {
    turn.start(now);
    challenge(expectRequest(stun::Method::Allocate));
    replySuccess(expectRequest(stun::Method::Allocate), [](stun::Message& m) {
        m.addXorAddress(stun::attr::XorRelayedAddress, addressOf(kRelayed));
        // Types below 0x8000 must be understood by the receiver. The answer is signed and holds a
        // relayed address, yet the client may not use it.
        m.addBytes(0x7777, proto::Bytes{1, 2, 3, 4});
    });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "the relay 127.0.0.1:3478 answered our Allocate with an attribute we do "
              "not know (0x7777)");
}

// The handler calls start() from inside the failure report, so the client has to clear its old
// state before it reports. Clearing afterwards would wipe out the new Allocate.
TEST_F(TurnScript, FailedHandlerMayStartAgain) {
    onFailed = [this] { turn.start(now); };
    turn.start(now);
    challenge(expectRequest(stun::Method::Allocate));
    replyError(expectRequest(stun::Method::Allocate), 403, "Forbidden");
    ASSERT_EQ(failures.size(), 1u);
    const auto fresh = expectRequest(stun::Method::Allocate);
    EXPECT_FALSE(fresh.message.find(stun::attr::Username)) << "a restart forgets the old nonce";
}

// ---- retransmissions (RFC 8489 section 6.2.1) ----------------------------------------------

class TurnSchedule : public TurnScript, public ::testing::WithParamInterface<const char*> {
public:
    // Brings the client to the moment it sends the first request of the named kind.
    stun::Method reach(const std::string& kind) {
        // Each kind needs the answered steps before it: a refresh needs an allocation, a channel
        // also a granted permission. The request itself is left unread and unanswered, so the test
        // can pick it up and time it from the current moment.
        if (kind == "allocate") {
            turn.start(now);
            return stun::Method::Allocate;
        }
        allocate();
        if (kind == "refresh") {
            EXPECT_EQ(runUntil(allocatedAt + 300s, allocatedAt), std::vector<Duration>{300s});
            return stun::Method::Refresh;
        }
        turn.permit(kPeer, now);
        if (kind == "permission") return stun::Method::CreatePermission;
        replySuccess(expectRequest(stun::Method::CreatePermission));
        return stun::Method::ChannelBind;
    }
};

TEST_P(TurnSchedule, SevenRequestsThenGivesUpAt39500ms) {
    const stun::Method method = reach(GetParam());
    // Taken after reach(), because the refresh case has moved the clock by 300 s.
    const TimePoint origin = now;
    const auto first = expectRequest(method);
    // The first request was already taken by expectRequest, so its time is entered by hand.
    std::vector<Duration> times{Duration::zero()};
    // Runs past the 39.5 s to show that nothing follows. It is also short enough that no refresh
    // of the allocation or permission mixes with the retransmissions.
    for (Duration at : runUntil(origin + 45s, origin)) times.push_back(at);
    for (const auto& datagram : sent())
        EXPECT_EQ(datagram, first.wire) << "a retransmission is the same request";
    // The gaps double from 500 ms to 16 s. After the seventh request the client waits another 8 s,
    // 16 times the first gap: 31.5 s + 8 s = 39.5 s.
    const std::vector<Duration> expected{0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
    EXPECT_EQ(times, expected);
    ASSERT_EQ(failures.size(), 1u);
    ASSERT_FALSE(clock.fired.empty());
    EXPECT_EQ(clock.fired.back() - origin, 39500ms) << "the timer's last firing gave up";
    // Giving up on any of the four kinds ends the whole allocation, so its refresh timers have to
    // go too.
    EXPECT_FALSE(turn.nextDeadline());
    const std::string name = method == stun::Method::Allocate           ? "Allocate"
                             : method == stun::Method::Refresh          ? "Refresh"
                             : method == stun::Method::CreatePermission ? "CreatePermission"
                                                                        : "ChannelBind";
    EXPECT_EQ(failures[0],
              "the relay 127.0.0.1:3478 did not answer (7 " + name + " requests over 39.5 s)");
    EXPECT_FALSE(turn.allocated());
}

INSTANTIATE_TEST_SUITE_P(Requests, TurnSchedule,
                         ::testing::Values("allocate", "refresh", "permission", "channel"));

TEST_F(TurnScript, LateTicksDoNotShiftTheSchedule) {
    turn.start(now);
    const TimePoint origin = now;
    const auto first = expectRequest(stun::Method::Allocate);
    // The node's thread was busy until 700 ms: the 500 ms retransmission fires 200 ms late.
    now = origin + 700ms;
    // The late datagram leaves at 700 ms, but the next one is still due at 1500 ms. Counting from
    // the late sending would give 1700 ms and push back everything after it.
    EXPECT_EQ(runUntil(origin + 1500ms, origin), (std::vector<Duration>{700ms, 1500ms}));
    EXPECT_EQ(turn.nextDeadline(), origin + 3500ms);
}

// ---- lifetimes and refreshes --------------------------------------------------------------

struct LifetimeCase {
    std::uint32_t lifetime;
    Duration refreshAfter; // lifetime - 60 s or half of it, whichever is sooner (with limits)
};

class TurnLifetime : public TurnScript, public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(TurnLifetime, RefreshesInTime) {
    const auto& c = GetParam();
    allocate(c.lifetime);
    // With no peer permitted the refresh is the only timer, so the next deadline is the time of
    // the refresh.
    EXPECT_EQ(turn.nextDeadline(), allocatedAt + c.refreshAfter);
    EXPECT_EQ(runUntil(allocatedAt + c.refreshAfter, allocatedAt),
              std::vector<Duration>{c.refreshAfter});
    const auto r = expectRequest(stun::Method::Refresh);
    expectSigned(r);
    EXPECT_FALSE(r.message.u32(stun::attr::Lifetime))
        << "the server's default lifetime is asked for";
    // The next refresh follows the lifetime that the server granted this time.
    replySuccess(r, [](stun::Message& m) { m.addU32(stun::attr::Lifetime, 1200); });
    // Half of the newly granted 1200 s is 600 s, sooner than 1200 - 60 = 1140 s.
    EXPECT_EQ(turn.nextDeadline(), now + 600s);
}

// 600 gives 300 s, as half is sooner than 540 s; 100 gives 100 - 60 = 40 s, sooner than 50 s. For
// 80 the 20 s left after the subtraction is not used and half, 40 s, applies. A lifetime of 0 is
// held at 5 s, so a relay that grants nothing is not asked without a pause.
INSTANTIATE_TEST_SUITE_P(Lifetimes, TurnLifetime,
                         ::testing::Values(LifetimeCase{600, 300s}, LifetimeCase{3600, 1800s},
                                           LifetimeCase{100, 40s}, LifetimeCase{90, 30s},
                                           LifetimeCase{80, 40s}, LifetimeCase{30, 15s},
                                           LifetimeCase{0, 5s}));

TEST_F(TurnScript, StopDeletesTheAllocationOnce) {
    allocate();
    // stop() drops the allocation without waiting for the relay. The Refresh with lifetime 0 is
    // sent once, and if it is lost, the allocation runs out on the relay by itself.
    turn.stop();
    const auto r = expectRequest(stun::Method::Refresh);
    expectSigned(r);
    EXPECT_EQ(r.message.u32(stun::attr::Lifetime), 0u);
    EXPECT_FALSE(turn.allocated());
    EXPECT_FALSE(turn.relayedAddress());
    EXPECT_FALSE(turn.nextDeadline());
    EXPECT_TRUE(runUntil(now + 60s, now).empty()) << "not retransmitted";
    // The answer arrives after the client has forgotten the request and must neither revive the
    // allocation nor count as a failure.
    replySuccess(r);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(TurnScript, StopBeforeAnyCredentialsSendsNothing) {
    turn.start(now);
    expectRequest(stun::Method::Allocate);
    // Only a bare Allocate went out. The client has no realm or nonce to sign a deletion with.
    turn.stop();
    EXPECT_TRUE(sent().empty()) << "nothing to delete: the relay has only challenged us";
}

TEST_F(TurnScript, StopWhileTheSignedAllocateIsInFlightDeletesWhatItMayHaveMade) {
    turn.start(now);
    challenge(expectRequest(stun::Method::Allocate));
    expectRequest(stun::Method::Allocate);
    // The relay may already have made the allocation while its answer is on the way, so the
    // deletion is sent although allocated() is not yet true.
    turn.stop();
    const auto r = expectRequest(stun::Method::Refresh);
    expectSigned(r);
    EXPECT_EQ(r.message.u32(stun::attr::Lifetime), 0u);
}

// An allocation belongs to the user who made it. Requests on it, including the one that deletes
// it, go on with the old pair, and the new pair is used from the next start().
TEST_F(TurnScript, NewCredentialsWaitForTheNextAllocation) {
    allocate();
    const std::string user2 = "1767312000:alice", password2 = "bmN9YCQfe2B8h9Jn";
    turn.setCredentials(user2, password2);
    turn.permit(kPeer, now);
    expectSigned(expectRequest(stun::Method::CreatePermission)); // still the first pair
    turn.stop();
    // Signed with the first pair too, since the relay would not let another user delete this
    // allocation.
    expectSigned(expectRequest(stun::Method::Refresh));
    turn.start(now);
    // The new allocation begins with a bare request again, so the realm and nonce come from a
    // fresh challenge.
    challenge(expectRequest(stun::Method::Allocate));
    const auto r = expectRequest(stun::Method::Allocate);
    EXPECT_EQ(r.message.string(stun::attr::Username), user2);
    // Checked by hand with the second pair, because expectSigned() tests against the first one.
    EXPECT_TRUE(
        stun::verifyIntegrity(r.wire, r.message, stun::longTermKey(user2, kRealm, password2)));
    std::lock_guard lock(g_logMutex);
    // The password was handed over and used by now, so a line that printed it would be in the log.
    EXPECT_EQ(g_log.find(password2), std::string::npos);
}

// Without an allocation there is nothing that still needs the old pair, so the new one applies to
// the very next start() with no stop() in between.
TEST_F(TurnScript, NewCredentialsWhileIdleAreUsedAtOnce) {
    const std::string user2 = "1767312000:alice", password2 = "bmN9YCQfe2B8h9Jn";
    turn.setCredentials(user2, password2);
    turn.start(now);
    challenge(expectRequest(stun::Method::Allocate));
    const auto r = expectRequest(stun::Method::Allocate);
    EXPECT_EQ(r.message.string(stun::attr::Username), user2);
    EXPECT_TRUE(
        stun::verifyIntegrity(r.wire, r.message, stun::longTermKey(user2, kRealm, password2)));
}

} // namespace
} // namespace kw::node
