// The TURN client's permissions, channels and data against a scripted relay: queued datagrams,
// Send and Data indications, ChannelData framing, refreshes every 4 and 9 minutes, refusals.
#include "turn_script.h"

namespace kw::node {
namespace {

using namespace test;

TEST_F(TurnScript, PermissionsEveryFourMinutesChannelsEveryNine) {
    // Half of 3600 s is 1800 s, so the Refresh of the allocation falls after the 20 minutes
    // watched here.
    allocate(3600); // the allocation's own refresh is out of the way
    bindChannel();
    const TimePoint origin = now;
    std::vector<std::pair<Duration, stun::Method>> seen;
    // Every request is answered on the spot. Left unanswered, it would be retransmitted, and the
    // extra datagrams would show up in the list.
    runUntil(origin + 20min, origin, [&](const proto::Bytes& datagram) {
        const auto m = stun::decode(datagram);
        // Inside the lambda this ASSERT leaves only the lambda; the run goes on and the comparison
        // at the end fails as well.
        ASSERT_TRUE(m);
        seen.emplace_back(now - origin, m->method);
        replySuccess(Request{datagram, *m});
    });
    using M = stun::Method;
    // Multiples of 240 s and of 540 s, one minute ahead of the 5 and 10 minutes for which a relay
    // keeps a permission and a channel. The entry at 1200 s shows that the end of the run is
    // included.
    const std::vector<std::pair<Duration, stun::Method>> expected{
        {240s, M::CreatePermission}, {480s, M::CreatePermission}, {540s, M::ChannelBind},
        {720s, M::CreatePermission}, {960s, M::CreatePermission}, {1080s, M::ChannelBind},
        {1200s, M::CreatePermission}};
    EXPECT_EQ(seen, expected);
}

// ---- data ---------------------------------------------------------------------------------

TEST_F(TurnScript, DataIsQueuedThenSentAsIndicationsThenOverTheChannel) {
    EXPECT_FALSE(turn.sendTo(kPeer, proto::Bytes{1}, now)) << "no allocation yet";
    allocate();
    EXPECT_FALSE(turn.sendTo(kPeer, proto::Bytes{1}, now)) << "no permit() for that peer";
    turn.permit(kPeer, now);
    const auto permission = expectRequest(stun::Method::CreatePermission);
    expectSigned(permission);
    EXPECT_EQ(permission.message.xorAddress(stun::attr::XorPeerAddress), addressOf(kPeer));
    // True means that the datagram was accepted, not that it went out: it waits in the client
    // until the relay grants the permission.
    EXPECT_TRUE(turn.sendTo(kPeer, proto::Bytes{1, 2, 3}, now));
    EXPECT_TRUE(sent().empty()) << "held until the permission exists";

    replySuccess(permission);
    auto out = sent();
    // Taken before the size is asserted, hence the guard. The bytes are kept because out is
    // overwritten below, while the answer to this ChannelBind is held back until a further
    // datagram was sent.
    const proto::Bytes bindWire = out.size() > 1 ? out[1] : proto::Bytes{};
    ASSERT_EQ(out.size(), 2u); // the queued datagram, then the ChannelBind
    const auto indication = stun::decode(out[0]);
    ASSERT_TRUE(indication);
    EXPECT_EQ(indication->method, stun::Method::Send);
    EXPECT_EQ(indication->cls, stun::Class::Indication);
    EXPECT_EQ(indication->xorAddress(stun::attr::XorPeerAddress), addressOf(kPeer));
    EXPECT_EQ(indication->find(stun::attr::Data)->value, (proto::Bytes{1, 2, 3}));
    const auto bind = stun::decode(out[1]);
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->method, stun::Method::ChannelBind);
    // The channel number fills the upper 16 bits of the attribute, so channel 0x4000 reads as
    // 0x40000000.
    EXPECT_EQ(bind->u32(stun::attr::ChannelNumber), 0x40000000u);
    EXPECT_EQ(bind->xorAddress(stun::attr::XorPeerAddress), addressOf(kPeer));

    // Until the channel is bound: Send indications.
    EXPECT_TRUE(turn.sendTo(kPeer, proto::Bytes{4}, now));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(stun::decode(out[0])->method, stun::Method::Send);

    replySuccess(Request{bindWire, *bind});
    EXPECT_TRUE(turn.sendTo(kPeer, proto::Bytes{5, 6, 7, 8, 9}, now));
    // 4-byte header, no padding over UDP (RFC 8656 section 12.5).
    const std::vector<proto::Bytes> frame{proto::Bytes{0x40, 0x00, 0x00, 0x05, 5, 6, 7, 8, 9}};
    EXPECT_EQ(sent(), frame);
}

TEST_F(TurnScript, ReceivesChannelDataAndDataIndications) {
    allocate();
    bindChannel();
    // The next datagram counts on 0x4001 being unbound, which holds only while the first channel
    // gets 0x4000.
    ASSERT_EQ(channel, 0x4000);
    turn.onDatagram(stun::encodeChannelData(channel, proto::view(std::string("over channel"))),
                    now);
    // A frame on a channel without a peer is dropped, as there is no address to report it under.
    turn.onDatagram(stun::encodeChannelData(0x4001, proto::view(std::string("unbound"))), now);
    auto data = stun::Message::make(stun::Method::Data, stun::Class::Indication);
    data->addXorAddress(stun::attr::XorPeerAddress, addressOf(kPeer));
    data->addBytes(stun::attr::Data, proto::view(std::string("indicated")));
    turn.onDatagram(stun::encode(*data), now);
    // An indication that names a peer but carries no Data attribute must not reach the receiver as
    // an empty datagram.
    auto noData = stun::Message::make(stun::Method::Data, stun::Class::Indication);
    noData->addXorAddress(stun::attr::XorPeerAddress, addressOf(kPeer));
    turn.onDatagram(stun::encode(*noData), now);
    const std::vector<std::pair<Endpoint, std::string>> expected{{kPeer, "over channel"},
                                                                 {kPeer, "indicated"}};
    EXPECT_EQ(received, expected);
}

// A refused permission concerns one address and leaves the allocation alone. The datagram that was
// waiting for it is dropped, and sendTo answers false from then on although permit() was called.
TEST_F(TurnScript, RefusedPermissionStopsTrafficToThatAddress) {
    allocate();
    turn.permit(kPeer, now);
    EXPECT_TRUE(turn.sendTo(kPeer, proto::Bytes{1}, now));
    replyError(expectRequest(stun::Method::CreatePermission), 403, "Forbidden IP");
    EXPECT_TRUE(sent().empty()) << "the queued datagram is dropped";
    EXPECT_FALSE(turn.sendTo(kPeer, proto::Bytes{2}, now));
    EXPECT_TRUE(failures.empty()) << "the allocation itself is fine";
    // The log text is shared with the code that writes it, so it is read under its mutex.
    std::lock_guard lock(g_logMutex);
    EXPECT_NE(g_log.find("refused a permission for 127.0.0.2 (403 Forbidden IP)"),
              std::string::npos)
        << g_log;
}

// Without a channel the permission still carries traffic, only with the larger framing of Send
// indications.
TEST_F(TurnScript, RefusedChannelFallsBackToIndications) {
    allocate();
    turn.permit(kPeer, now);
    replySuccess(expectRequest(stun::Method::CreatePermission));
    replyError(expectRequest(stun::Method::ChannelBind), 403, "Forbidden");
    EXPECT_TRUE(turn.sendTo(kPeer, proto::Bytes{1}, now));
    const auto out = sent();
    // One datagram only: sending does not set off another ChannelBind right after the refusal.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(stun::decode(out[0])->method, stun::Method::Send);
    EXPECT_TRUE(failures.empty());
}

// coturn answers a request on an allocation that it no longer holds with 400 (or 437): the
// client asks at once with a Refresh whether the allocation is still there, and a 437 to that
// ends the allocation with a reason that says so; a Refresh that succeeds leaves it alone.
struct LostCase {
    // Also becomes the GoogleTest name of the case, so it has to be unique and made of letters,
    // digits or underscores.
    const char* name;
    stun::Method refusedMethod; // answered 400
    unsigned refreshAnswer;     // 0: success
    const char* failure;        // nullptr: the allocation stays
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

// TurnScript is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TurnLost : public TurnScript, public ::testing::WithParamInterface<LostCase> {};

TEST_P(TurnLost, A400IsCheckedWithARefresh) {
    const LostCase& c = GetParam();
    allocate();
    turn.permit(kPeer, now);
    const auto permission = expectRequest(stun::Method::CreatePermission);
    // A ChannelBind is sent only after its permission was granted, so that case has to let the
    // first request succeed.
    if (c.refusedMethod == stun::Method::CreatePermission) {
        replyError(permission, 400, "Bad Request");
    } else {
        replySuccess(permission);
        replyError(expectRequest(stun::Method::ChannelBind), 400, "Bad Request");
    }
    // No time has passed since the 400, so the Refresh must go out as a direct reaction and not
    // from a timer.
    const auto refresh = expectRequest(stun::Method::Refresh);
    if (c.refreshAnswer == 0)
        replySuccess(refresh, [](stun::Message& m) { m.addU32(stun::attr::Lifetime, 600); });
    else
        replyError(refresh, c.refreshAnswer, "Allocation Mismatch");
    if (!c.failure) {
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(turn.allocated());
        return;
    }
    // Exactly one report, although two requests were refused on the way to it.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], c.failure);
    EXPECT_FALSE(turn.allocated());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurnLost,
    ::testing::Values(LostCase{"PermissionRelayStillHasIt", stun::Method::CreatePermission, 0,
                               nullptr},
                      LostCase{"PermissionRelayLostIt", stun::Method::CreatePermission, 437,
                               "the relay 127.0.0.1:3478 lost this node's allocation (437 "
                               "Allocation Mismatch to Refresh)"},
                      LostCase{"ChannelRelayLostIt", stun::Method::ChannelBind, 437,
                               "the relay 127.0.0.1:3478 lost this node's allocation (437 "
                               "Allocation Mismatch to Refresh)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A probe (a relayed path went silent) asks with a Refresh that is retransmitted at most 1 s
// apart, so that a relay that comes back after a restart is heard within a second.
TEST_F(TurnScript, AProbeRetransmitsASecondApart) {
    allocate();
    const TimePoint origin = now;
    turn.probe(now);
    expectRequest(stun::Method::Refresh);
    turn.probe(now);
    EXPECT_TRUE(sent().empty()) << "one probe at a time";
    std::vector<double> at;
    // After the first 0.5 s the gap stays at 1 s, where other requests keep doubling theirs.
    for (Duration d : runUntil(origin + 6s, origin))
        at.push_back(std::chrono::duration<double>(d).count());
    EXPECT_EQ(at, (std::vector<double>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5}));
    // Discards the six retransmissions just listed, so that the count below starts at 6.5 s.
    sent();
    runUntil(origin + 39s, origin);
    EXPECT_TRUE(failures.empty()) << "still asking, once a second";
    EXPECT_EQ(sent().size(), 33u) << "6.5 s to 38.5 s";
    runUntil(origin + 40s, origin);
    // The first request, the six up to 5.5 s and the 33 after them make the 40 that the reason
    // names.
    ASSERT_EQ(failures.size(), 1u) << "given up when any request would be";
    EXPECT_NE(failures[0].find("did not answer (40 Refresh requests over 39.5 s)"),
              std::string::npos)
        << failures[0];
}

TEST_F(TurnScript, OnePermissionPerAddressOneChannelPerPeer) {
    // RFC 8656 section 9: a permission is for an IP address, whatever the port.
    const Endpoint samePeerHost(kPeer.address(), 40001);
    allocate();
    turn.permit(kPeer, now);
    turn.permit(samePeerHost, now);
    const auto permission = expectRequest(stun::Method::CreatePermission);
    // Only the second peer has a datagram waiting, so the order below shows which peer each
    // message belongs to.
    EXPECT_TRUE(turn.sendTo(samePeerHost, proto::Bytes{7}, now));
    replySuccess(permission);
    std::vector<std::pair<stun::Method, std::optional<std::uint32_t>>> seen;
    for (const auto& datagram : sent()) {
        const auto m = stun::decode(datagram);
        ASSERT_TRUE(m);
        seen.emplace_back(m->method, m->u32(stun::attr::ChannelNumber));
    }
    using M = stun::Method;
    // One success serves both peers in the order of their permits: the first has nothing queued
    // and gets its ChannelBind, the second gets its queued datagram and then the next channel
    // number, 0x4001.
    const std::vector<std::pair<stun::Method, std::optional<std::uint32_t>>> expected{
        {M::ChannelBind, 0x40000000u}, {M::Send, std::nullopt}, {M::ChannelBind, 0x40010000u}};
    EXPECT_EQ(seen, expected);
    // Forgetting one peer keeps the permission that the other still needs.
    turn.forget(kPeer);
    EXPECT_TRUE(turn.sendTo(samePeerHost, proto::Bytes{8}, now));
    // A single datagram, so the remaining peer did not need a new CreatePermission first.
    EXPECT_EQ(sent().size(), 1u);
}

// permit() is remembered while there is no allocation, so callers need not wait for the relay
// before they name their peers.
TEST_F(TurnScript, PermitBeforeTheAllocationAsksOnceItExists) {
    turn.permit(kPeer, now);
    allocate();
    EXPECT_EQ(expectRequest(stun::Method::CreatePermission)
                  .message.xorAddress(stun::attr::XorPeerAddress),
              addressOf(kPeer));
}

TEST_F(TurnScript, ForgottenPeerGetsNoMoreTrafficOrRefreshes) {
    // With this lifetime the allocation's own Refresh is due after 1800 s. An empty run of 20
    // minutes therefore shows that the permission and channel timers are gone.
    allocate(3600);
    bindChannel();
    turn.forget(kPeer);
    EXPECT_FALSE(turn.sendTo(kPeer, proto::Bytes{1}, now));
    EXPECT_TRUE(runUntil(now + 20min, now).empty());
    // The relay may still send on the old channel; such data has no peer any more and is not
    // delivered.
    turn.onDatagram(stun::encodeChannelData(channel, proto::Bytes{1}), now);
    EXPECT_TRUE(received.empty());
    // A new permit gets a new channel number: the old one stays bound on the relay for a while.
    turn.permit(kPeer, now);
    replySuccess(expectRequest(stun::Method::CreatePermission));
    EXPECT_EQ(expectRequest(stun::Method::ChannelBind).message.u32(stun::attr::ChannelNumber),
              0x40010000u);
}

} // namespace
} // namespace kw::node
