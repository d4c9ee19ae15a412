// What members tell each other about users and introductions: the field lines are read
// strictly (anything else is dropped, never half taken), and the key that seals a pair key is
// the same on both members and on nothing else.
#include "server/cluster/remote_presence.h"
#include "server/cluster/signing.h"
#include "tests/support/kwserver_process.h"

#include "proto/crypto.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kw::server::cluster {
namespace {

TEST(ClusterFields, StrictLines) {
    struct Case {
        const char* line;
        bool ok;
    };
    // Each refused row breaks one rule, and the whole line goes with it. The two long rows bracket
    // the number of fields: a to p is 16 and passes, q makes it 17 and fails.
    const Case cases[] = {
        {"v=1 member=m1 user=616c696365", true},
        {"a=", true}, // an empty value is a value
        {"", false},
        {" v=1", false},           // leading space
        {"v=1 ", false},           // trailing space
        {"v=1  member=m1", false}, // two spaces
        {"v=1 v=2", false},        // repeated key
        {"V=1", false},            // keys are lower case letters
        {"v1", false},
        {"=1", false},
        {"v=1\tmember=m1", false}, // control characters
        {"v=1 user=\x7f", false},
        {"a=1 b=1 c=1 d=1 e=1 f=1 g=1 h=1 i=1 j=1 k=1 l=1 m=1 n=1 o=1 p=1", true},
        {"a=1 b=1 c=1 d=1 e=1 f=1 g=1 h=1 i=1 j=1 k=1 l=1 m=1 n=1 o=1 p=1 q=1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFields(c.line).has_value(), c.ok) << c.line;
    // With the two characters of v= in front, this line is kMaxLine + 2 long, so it is refused for
    // its length although its form is right.
    EXPECT_FALSE(parseFields("v=" + std::string(kMaxLine, 'x')));
}

TEST(ClusterFields, OnlineRoundTripAndRefusals) {
    // The explicit length 6 keeps the NUL and the c after it; built from the literal alone, the
    // string would end after four characters. The node number starts with a zero digit, so it
    // comes back only if the encoder pads it to 16 digits: a shorter node is refused below.
    const OnlineEntry entry{"m-2.example:7781", std::string("a b\n\0c", 6), 0x0123456789abcdefULL,
                            42, 1767225600123ULL};
    const std::string line = encodeOnline(entry);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "a name can never break a line";
    const auto back = decodeOnline(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->member, entry.member);
    EXPECT_EQ(back->user, entry.user);
    EXPECT_EQ(back->node, entry.node);
    EXPECT_EQ(back->session, entry.session);
    EXPECT_EQ(back->at, entry.at);

    // Each row departs from a well-formed line in one place, so a refusal points to one rule. For
    // example 616c69636 has nine digits and so ends in half a byte, and 4294967296 is 2^32, one
    // more than 32 bits hold.
    const char* bad[] = {
        "v=1 member=m1 user=616c696365 node=0000000000000001 session=7",       // no at
        "v=1 member=m1 user=616C696365 node=0000000000000001 session=7 at=5",  // upper hex
        "v=1 member=m1 user=616c69636 node=0000000000000001 session=7 at=5",   // odd hex
        "v=1 member=m1 user= node=0000000000000001 session=7 at=5",            // no user
        "v=1 member=m/1 user=61 node=0000000000000001 session=7 at=5",         // bad member
        "v=1 member=m1 user=61 node=01 session=7 at=5",                        // short node
        "v=1 member=m1 user=61 node=0000000000000001 session=0 at=5",          // session 0
        "v=1 member=m1 user=61 node=0000000000000001 session=4294967296 at=5", // too large
        "v=1 member=m1 user=61 node=0000000000000001 session=-1 at=5",
        "v=1 member=m1 user=61 node=0000000000000001 session=7 at=5x",
    };
    for (const char* line : bad) EXPECT_FALSE(decodeOnline(line)) << line;
    // A name longer than any login allows is refused.
    OnlineEntry longName = entry;
    // One byte over the limit is the shortest name that must be refused, so a bound that is off by
    // one shows here.
    longName.user.assign(proto::kMaxName + 1, 'x');
    EXPECT_FALSE(decodeOnline(encodeOnline(longName)));
}

TEST(ClusterSealing, BothMembersDeriveTheSameKeyAndNobodyElse) {
    proto::EcKeyPair a, b, c;
    ASSERT_TRUE(proto::ecGenerate(a) && proto::ecGenerate(b) && proto::ecGenerate(c));
    proto::AeadKey atA{}, atB{}, other{};
    // Each side passes its own key pair and the other's public key, which give both the same
    // shared secret. The two names keep their order on both sides: they tell the direction of the
    // introduction, not which member is calling, and swapping them on one side would give a
    // different key.
    ASSERT_TRUE(introSealingKey(a, b.pub, 7, "m1", "m2", atA));
    ASSERT_TRUE(introSealingKey(b, a.pub, 7, "m1", "m2", atB));
    EXPECT_EQ(atA, atB);
    ASSERT_TRUE(introSealingKey(c, a.pub, 7, "m1", "m2", other)); // a third member
    EXPECT_NE(other, atA);
    ASSERT_TRUE(introSealingKey(a, b.pub, 8, "m1", "m2", other)); // another introduction
    EXPECT_NE(other, atA);
    ASSERT_TRUE(introSealingKey(a, b.pub, 7, "m2", "m1", other)); // the other direction
    EXPECT_NE(other, atA);

    // Sealed with one, opened with the other; a changed associated text does not open.
    const proto::Digest pairKey{1, 2, 3};
    proto::Bytes sealed, opened;
    // The associated text is not encrypted but is covered by the tag, so the opener must supply
    // exactly the same bytes, along with the same number 0, or nothing opens.
    ASSERT_TRUE(proto::aesGcmSeal(atA, 0, proto::view(std::string_view("head")), pairKey, sealed));
    ASSERT_TRUE(proto::aesGcmOpen(atB, 0, proto::view(std::string_view("head")), sealed, opened));
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), pairKey.begin()));
    EXPECT_FALSE(proto::aesGcmOpen(atB, 0, proto::view(std::string_view("hea d")), sealed, opened));

    // A leading 4 marks an uncompressed point, so the format byte is right and the refusal has to
    // come from checking the point itself.
    proto::EcPublic offCurve{};
    offCurve[0] = 4;
    EXPECT_FALSE(introSealingKey(a, offCurve, 7, "m1", "m2", other));
}

} // namespace
} // namespace kw::server::cluster

namespace kw::server::cluster {
namespace {

TEST(ClusterSubjects, TheSenderIsTheLastPartAndBodiesSpeakOnlyForIt) {
    // The receiver is written in hex, m2 as 6d32, so it is always one part of the subject. The
    // sender comes last and as it is: it may hold dots, and everything after the receiver belongs
    // to it, here a.b.
    EXPECT_EQ(directedSubject(kIntroKind, "m2", "a.b"), "kw.intro.6d32.a.b");
    struct Case {
        std::string subject;
        bool directed;
        std::optional<std::string> sender;
    };
    // A kind must be followed by a dot, which is why heartbeatx does not count as a heartbeat from
    // anyone. Directed rows are all read as member m2.
    const Case cases[] = {
        {"kw.member.heartbeat.m1", false, "m1"},
        {"kw.member.heartbeat.a.b", false, "a.b"},
        {"kw.member.heartbeat.", false, std::nullopt},
        {"kw.member.heartbeat.a..b", false, std::nullopt},
        {"kw.member.heartbeatx.m1", false, std::nullopt},
        {"kw.intro.6d32.m1", true, "m1"},
        {"kw.intro.6d31.m1", true, std::nullopt}, // to m1, not to m2
        {"kw.intro.6d32", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(c.directed ? directedSender(c.subject, kIntroKind, "m2")
                             : broadcastSender(c.subject, kHeartbeatKind),
                  c.sender);
    }
    // A body may name its member under name, member or from, and each such field on each line has
    // to agree with the sender. Values are compared whole: m10 is not m1 although it begins with
    // it. True does not mean the body is well formed, so it still has to be parsed.
    EXPECT_TRUE(namesOnlySender("v=1 name=m1 boot=x", "m1"));
    EXPECT_TRUE(namesOnlySender("v=1 member=m1 a=1\nv=1 member=m1 a=2", "m1"));
    EXPECT_TRUE(namesOnlySender("garbage", "m1")); // left to the parser
    EXPECT_FALSE(namesOnlySender("v=1 member=m1 a=1\nv=1 member=m3 a=2", "m1"));
    EXPECT_FALSE(namesOnlySender("v=1 from=m10", "m1"));
    EXPECT_FALSE(namesOnlySender("v=1 member=m1 from=evil", "m1"));
}

} // namespace
} // namespace kw::server::cluster

namespace kw::server::cluster {
namespace {

TEST(ClusterSigning, HoldsOnlyForItsSubjectBodyAndKey) {
    proto::EcKeyPair member, other;
    ASSERT_TRUE(proto::ecGenerate(member) && proto::ecGenerate(other));
    const std::string subject = "kw.presence.online.m1";
    // The signature travels inside the body and covers the subject too. A body signed for m1's
    // subject therefore does not verify when it is published again on m2's, even with the right
    // key.
    const std::string body = signBody(member, subject, "v=1 member=m1 user=64 at=1");
    const auto split = splitSignature(body);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->body, "v=1 member=m1 user=64 at=1");
    EXPECT_TRUE(verifyBody(member.pub, subject, *split));
    EXPECT_FALSE(verifyBody(other.pub, subject, *split));
    EXPECT_FALSE(verifyBody(member.pub, "kw.presence.online.m2", *split));
    // Only the last digit changes, from at=1 to at=2, while the signature stays that of the old
    // text.
    auto tampered = *split;
    const std::string changed = "v=1 member=m1 user=64 at=2";
    tampered.body = changed;
    EXPECT_FALSE(verifyBody(member.pub, subject, tampered));
    EXPECT_FALSE(splitSignature("v=1 member=m1"));
    EXPECT_FALSE(splitSignature("v=1 member=m1 sig=zz"));
}

TEST(ClusterSigning, MembersFileLinesAreStrict) {
    kw::test::TempDir dir;
    proto::EcKeyPair key;
    ASSERT_TRUE(proto::ecGenerate(key));
    // A fingerprint is the SHA-256 of the public key, 32 bytes written as 64 hex digits. The file
    // holds this digest, while matches() below is given the key itself.
    const std::string fingerprint = proto::toHex(proto::sha256(key.pub));
    struct Case {
        std::string text;
        bool ok;
    };
    // Comments and blank lines are skipped; any other line is a name, one space and a fingerprint.
    // Cutting two digits leaves 62, and the row of G has the right length but is not hex. One bad
    // line refuses the whole file.
    const Case cases[] = {
        {"# members\n\nm1 " + fingerprint + "\n", true},
        {"m1 " + fingerprint + "\nm1 " + fingerprint + "\n", false}, // a name twice
        {"m1  " + fingerprint + "\n", false},
        {"m..1 " + fingerprint + "\n", false},
        {"m1 " + fingerprint.substr(2) + "\n", false},
        {"m1 " + std::string(64, 'G') + "\n", false},
        {"m1\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.file("members");
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before read() opens the file. Opening it also empties what the previous case wrote.
        std::ofstream(path) << c.text;
        std::string error;
        const auto keys = MemberKeys::read(path, error);
        // This has to be an ASSERT: the checks after it dereference keys.
        ASSERT_EQ(keys.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find("line "), std::string::npos) << error;
            continue;
        }
        // Name and key must both fit: the listed key under another name fails, and so does another
        // key under the listed name.
        EXPECT_TRUE(keys->matches("m1", key.pub));
        EXPECT_FALSE(keys->matches("m2", key.pub));
        proto::EcKeyPair other;
        ASSERT_TRUE(proto::ecGenerate(other));
        EXPECT_FALSE(keys->matches("m1", other.pub));
    }
}

} // namespace
} // namespace kw::server::cluster
