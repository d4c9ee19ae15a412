/*
 * Checks the SCRAM-SHA-256 exchange from both ends, first against the published example and then
 * with client and server talking to each other. Each exchange goes client-first, server-first,
 * client-final, server-final, and each side's answer depends on the messages before it. The helper
 * run() plays a whole login from a Login, which sets the inputs and may alter the last two
 * messages in transit, and reports which sides accepted. The remaining tests cover malformed
 * messages, name escaping, nonces and verifier parameters.
 */
#include "proto/scram.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace kw::proto {
namespace {

using test::bytesOf;

// RFC 7677 section 3.
constexpr const char* kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// Only the server's part: the r= value in the later messages is the client nonce followed directly
// by this.
constexpr const char* kServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr const char* kClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// "biws" is the base64 of "n,,", the header that opened the client's first message.
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Must stay the same salt as the s= value in kServerFirst, or the server test no longer reproduces
// the example.
Bytes rfcSalt() {
    Bytes s;
    EXPECT_TRUE(base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==", s));
    return s;
}

// The nonce is passed in rather than generated, which is what makes the messages comparable byte
// for byte. The channel binding is empty, as the "n,," header calls for.
TEST(Scram, Rfc7677ClientSide) {
    ScramClient client("user", kClientNonce, "n,,", {});
    EXPECT_EQ(client.clientFirst(), kClientFirst);
    std::string final;
    ASSERT_TRUE(client.serverFirst(kServerFirst, "pencil", final));
    EXPECT_EQ(final, kClientFinal);
    EXPECT_TRUE(client.serverFinal(kServerFinal));
    EXPECT_EQ(client.keys().iterations, 4096u);
    EXPECT_EQ(client.keys().salt, rfcSalt());
}

// The verifier is derived from the password and handed to the server, which itself never sees the
// password. The bare part is the message without its "n,," header.
TEST(Scram, Rfc7677ServerSide) {
    auto first = scramParseClientFirst(kClientFirst);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->gs2Header, "n,,");
    EXPECT_EQ(first->user, "user");
    EXPECT_EQ(first->nonce, kClientNonce);
    EXPECT_EQ(first->bare, "n=user,r=rOprNGfwEbeRWgbNEkqO");
    auto verifier = scramMakeVerifier("pencil", rfcSalt(), 4096);
    ASSERT_TRUE(verifier);
    ScramServer server(*first, *verifier, kServerNonce, {});
    EXPECT_EQ(server.serverFirst(), kServerFirst);
    std::string final;
    ASSERT_TRUE(server.clientFinal(kClientFinal, final));
    EXPECT_EQ(final, kServerFinal);
}

// The stored key is the SHA-256 of the client key, while the server key is the same on both sides.
TEST(Scram, VerifierFromKeptKeysMatchesPasswordVerifier) {
    // The keys a client keeps are exactly what the server's verifier is derived from.
    ScramClient client("user", kClientNonce, "n,,", {});
    std::string final;
    ASSERT_TRUE(client.serverFirst(kServerFirst, "pencil", final));
    auto verifier = scramMakeVerifier("pencil", rfcSalt(), 4096);
    ASSERT_TRUE(verifier);
    EXPECT_EQ(sha256(client.keys().clientKey), verifier->storedKey);
    EXPECT_EQ(client.keys().serverKey, verifier->serverKey);
}

// ---- the protocol's form: "p=kw-nx,," bound to a handshake hash -----------------------------

struct Login {
    // The defaults describe a login that succeeds; a test changes just the field it is about. The
    // name contains both characters that need escaping, so each run also checks that the server
    // recovers it.
    std::string user = "al,ice=1"; // needs escaping both ways
    std::string password = "correct horse";
    // Builds the server's verifier, apart from what the client enters, so the two can be made to
    // differ.
    std::string serverPassword = "correct horse";
    Bytes clientBinding = Bytes(32, 0x11);
    Bytes serverBinding = Bytes(32, 0x11);
    // Called on the message between the two sides; an empty function leaves it as it is.
    std::function<void(std::string&)> editClientFinal;
    std::function<void(std::string&)> editServerFinal;
};

// Both start false, so a run that ends early counts as refused by both sides.
struct Outcome {
    bool serverAccepted = false;
    bool clientAccepted = false;
};

// If kept is given, the client answers from those keys and l.password is ignored. If keep is
// given, it receives the client's keys once the exchange has run to its end, whether or not it was
// accepted.
Outcome run(const Login& l, ScramClientKeys* keep = nullptr,
            const ScramClientKeys* kept = nullptr) {
    Outcome o;
    ScramClient client(l.user, scramMakeNonce(), std::string(kScramGs2Header), l.clientBinding);
    auto first = scramParseClientFirst(client.clientFirst());
    EXPECT_TRUE(first);
    // EXPECT_TRUE only records the failure, and ASSERT_TRUE cannot be used in a function that
    // returns a value, so this return keeps the code below from reading an empty result.
    if (!first) return o;
    EXPECT_EQ(first->user, l.user);
    // The same salt and iteration count in each run, so keys kept from one login fit the next.
    const Bytes salt = bytesOf("per-user salt");
    auto verifier = scramMakeVerifier(l.serverPassword, salt, kScramMinIterations);
    EXPECT_TRUE(verifier);
    ScramServer server(*first, *verifier, scramMakeNonce(), l.serverBinding);
    std::string clientFinal, serverFinal;
    const bool answered = kept ? client.serverFirst(server.serverFirst(), *kept, clientFinal)
                               : client.serverFirst(server.serverFirst(), l.password, clientFinal);
    if (!answered) return o;
    if (l.editClientFinal) l.editClientFinal(clientFinal);
    o.serverAccepted = server.clientFinal(clientFinal, serverFinal);
    // After a refusal the client still gets an answer, an error message that it must not take for
    // success.
    if (!o.serverAccepted) serverFinal = "e=invalid-proof";
    if (l.editServerFinal) l.editServerFinal(serverFinal);
    o.clientAccepted = client.serverFinal(serverFinal);
    if (keep) {
        keep->salt = client.keys().salt;
        keep->iterations = client.keys().iterations;
        keep->clientKey = client.keys().clientKey;
        keep->serverKey = client.keys().serverKey;
    }
    return o;
}

TEST(ScramBound, SucceedsAndKeptKeysLogInAgain) {
    Login l;
    ScramClientKeys keys;
    const auto o = run(l, &keys);
    EXPECT_TRUE(o.serverAccepted);
    EXPECT_TRUE(o.clientAccepted);
    // The verifier comes from serverPassword, so clearing this one affects only the client and
    // shows that the kept keys suffice.
    l.password.clear(); // the second login has no password at all
    const auto again = run(l, nullptr, &keys);
    EXPECT_TRUE(again.serverAccepted);
    EXPECT_TRUE(again.clientAccepted);
}

TEST(ScramBound, KeptKeysForAnotherSaltAreRefused) {
    Login l;
    ScramClientKeys keys;
    ASSERT_TRUE(run(l, &keys).serverAccepted);
    keys.salt.push_back(0);
    EXPECT_FALSE(run(l, nullptr, &keys).serverAccepted);
    // Restores the salt, so that the second refusal is due to the iteration count alone.
    keys.salt.pop_back();
    keys.iterations += 1;
    EXPECT_FALSE(run(l, nullptr, &keys).serverAccepted);
}

// Replaces the value of attribute `name` in a SCRAM message.
std::function<void(std::string&)> replaceAttr(char name, std::string value) {
    // Captures by value, since the function is called long after replaceAttr has returned.
    return [name, value](std::string& msg) {
        const std::string key = std::string(1, name) + "=";
        // Searching for the comma as well keeps a match from starting inside another value; only
        // the first attribute has no comma before it. With name 'p' and value "AAAA", "c=x,p=y"
        // matches at 3, start moves to 4 and the result is "c=x,p=AAAA".
        std::size_t start = msg.compare(0, key.size(), key) == 0 ? 0 : msg.find("," + key);
        // Without this, npos would wrap to 0 at the increment and the first attribute would be
        // overwritten.
        ASSERT_NE(start, std::string::npos);
        if (start != 0) ++start;
        const std::size_t end = msg.find(',', start);
        msg.replace(start, (end == std::string::npos ? msg.size() : end) - start, key + value);
    };
}

// serverAccepts tells which side must notice: false if the server refuses, true if the server is
// satisfied and only the client refuses.
struct FailCase {
    const char* name;
    std::function<void(Login&)> change;
    bool serverAccepts;
};

class ScramFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(ScramFailures, LoginFails) {
    Login l;
    GetParam().change(l);
    const auto o = run(l);
    EXPECT_EQ(o.serverAccepted, GetParam().serverAccepts);
    EXPECT_FALSE(o.clientAccepted);
}

// The cases that edit the client's final message or its inputs must be caught by the server. Those
// that edit the server's final message come after its decision, so it has already accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScramFailures,
    ::testing::Values(
        FailCase{"wrong_password", [](Login& l) { l.password = "Correct horse"; }, false},
        FailCase{"binding_mismatch", [](Login& l) { l.clientBinding[31] ^= 1; }, false},
        FailCase{"binding_missing", [](Login& l) { l.clientBinding.clear(); }, false},
        FailCase{"altered_nonce",
                 [](Login& l) {
                     l.editClientFinal = [](std::string& m) {
                         const std::size_t r = m.find(",r=") + 3;
                         // Picks a letter that is sure to differ from the one there; an edit that
                         // changed nothing would let the login succeed.
                         m[r] = m[r] == 'A' ? 'B' : 'A';
                     };
                 },
                 false},
        FailCase{"downgraded_gs2", [](Login& l) { l.editClientFinal = replaceAttr('c', "biws"); },
                 false},
        FailCase{"altered_proof",
                 [](Login& l) {
                     l.editClientFinal = [](std::string& m) {
                         // A 32-byte proof is 44 base64 characters with one '=' at the end. The
                         // third from the end carries six full data bits, so the change alters the
                         // decoded proof and the text stays valid base64.
                         char& c = m[m.size() - 3];
                         c = c == 'A' ? 'B' : 'A';
                     };
                 },
                 false},
        FailCase{"proof_removed",
                 [](Login& l) {
                     // The proof is the last attribute, so erasing from its comma to the end
                     // removes it and nothing else.
                     l.editClientFinal = [](std::string& m) { m.erase(m.rfind(",p=")); };
                 },
                 false},
        FailCase{"proof_too_short", [](Login& l) { l.editClientFinal = replaceAttr('p', "AAAA"); },
                 false},
        // A server that cannot prove it holds the verifier: the client refuses its signature.
        FailCase{"forged_server_signature",
                 [](Login& l) {
                     l.editServerFinal = [](std::string& m) {
                         m = "v=" + base64Encode(Bytes(32, 0));
                     };
                 },
                 true},
        FailCase{"server_error",
                 [](Login& l) { l.editServerFinal = [](std::string& m) { m = "e=other-error"; }; },
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- server-first messages the client must refuse --------------------------------------------

class BadServerFirst : public ::testing::TestWithParam<const char*> {};

TEST_P(BadServerFirst, ClientRefuses) {
    ScramClient client("user", kClientNonce, "n,,", {});
    std::string final = "unchanged";
    EXPECT_FALSE(client.serverFirst(GetParam(), "pencil", final));
    // This is the genuine signature of the published exchange, and it is still refused because the
    // client never completed the step before.
    EXPECT_FALSE(client.serverFinal(kServerFinal)) << "no exchange, nothing to verify";
}

// Most entries carry "%hv" as a proper extension of the client nonce, so the refusal is due to
// their one other defect. 99999999999 does not fit in 32 bits, and 04096 has a leading zero. The
// cases have no names, so inserting one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadServerFirst,
    ::testing::Values(
        "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",    // nonce not extended
        "r=XOprNGfwEbeRWgbNEkqO%hv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", // nonce replaced
        "r=rOprNGfwEbeRWgbNEkqO%hv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095", // below the minimum
        "r=rOprNGfwEbeRWgbNEkqO%hv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999",
        "r=rOprNGfwEbeRWgbNEkqO%hv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=04096",
        "r=rOprNGfwEbeRWgbNEkqO%hv,s=W22ZaJ0SNY7soEsUEjb6gQ=,i=4096", // bad base64
        "r=rOprNGfwEbeRWgbNEkqO%hv,s=,i=4096",                        // empty salt
        "m=ext,r=rOprNGfwEbeRWgbNEkqO%hv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
        "s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqO%hv,i=4096", // wrong order
        "r=rOprNGfwEbeRWgbNEkqO%hv,s=W22ZaJ0SNY7soEsUEjb6gQ==", "e=unknown-user", ""));

// ---- client-first parsing and names ----------------------------------------------------------

struct FirstCase {
    // The user is compared only when ok is true; refused rows leave it empty.
    const char* message;
    bool ok;
    const char* user;
};

class ClientFirstCases : public ::testing::TestWithParam<FirstCase> {};

TEST_P(ClientFirstCases, Parse) {
    const auto& c = GetParam();
    const auto first = scramParseClientFirst(c.message);
    ASSERT_EQ(first.has_value(), c.ok);
    if (first) {
        EXPECT_EQ(first->user, c.user);
    }
}

// The header may start with n, y or p=, and a missing or unknown one is refused. In
// "y,a=admin,n=u" the user is u, not the name in the header. Names come out unescaped: "a=2Cb=3Dc"
// gives "a,b=c".
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFirstCases,
    ::testing::Values(FirstCase{"n,,n=user,r=abc", true, "user"},
                      FirstCase{"p=kw-nx,,n=a=2Cb=3Dc,r=abc", true, "a,b=c"},
                      FirstCase{"y,a=admin,n=u,r=abc", true, "u"},
                      FirstCase{"n,,n=a=2Xb,r=abc", false, ""}, // bad escape
                      FirstCase{"n,,n=,r=abc", false, ""},      // empty user
                      FirstCase{"n,,n=u,r=", false, ""},        // empty nonce
                      FirstCase{"n,,m=x,n=u,r=abc", false, ""}, // mandatory extension
                      FirstCase{"n,,n=u,r=abc,x=1", false, ""},
                      FirstCase{"q,,n=u,r=abc", false, ""}, FirstCase{"n,b,n=u,r=abc", false, ""},
                      FirstCase{"n,,r=abc,n=u", false, ""}, FirstCase{"n,,n=u", false, ""},
                      FirstCase{"n=u,r=abc", false, ""}, FirstCase{"", false, ""}));

struct NameCase {
    const char* plain;
    const char* escaped;
};

class ScramNames : public ::testing::TestWithParam<NameCase> {};

// Each pair is checked in both directions. An empty name passes here, although the client-first
// parser refuses an empty user.
TEST_P(ScramNames, EscapeAndUnescape) {
    EXPECT_EQ(scramEscapeName(GetParam().plain), GetParam().escaped);
    EXPECT_EQ(scramUnescapeName(GetParam().escaped), GetParam().plain);
}

// In the last pair '=' is escaped even though "=2C" already looks like an escape; left alone, it
// would be read back as a comma.
INSTANTIATE_TEST_SUITE_P(Rfc5802, ScramNames,
                         ::testing::Values(NameCase{"", ""}, NameCase{"user", "user"},
                                           NameCase{"a,b", "a=2Cb"}, NameCase{"a=b", "a=3Db"},
                                           NameCase{"=,=", "=3D=2C=3D"}, NameCase{"=2C", "=3D2C"}));

TEST(ScramNames, UnescapeRefusesStrayCharacters) {
    // Only "=2C" and "=3D" are valid escapes, with upper-case hex digits. A bare comma, a cut-off
    // escape or any other code is refused.
    for (const char* bad : {"a,b", "a=", "a=2", "a=2c", "a=3d", "=XY"})
        EXPECT_FALSE(scramUnescapeName(bad)) << bad;
}

TEST(ScramNonce, PrintableWithoutCommaAndFresh) {
    const std::string a = scramMakeNonce(), b = scramMakeNonce();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
    // The range is printable ASCII without the space. A comma would end the r= attribute early.
    for (char c : a) EXPECT_TRUE(c >= 0x21 && c <= 0x7e && c != ',') << c;
}

// Too few iterations and an empty salt are each refused on their own. For one password, a
// different salt must give a different stored key, and the stored and server keys must not
// coincide.
TEST(ScramVerifier, RefusesWeakParameters) {
    EXPECT_FALSE(scramMakeVerifier("pw", bytesOf("salt"), kScramMinIterations - 1));
    EXPECT_FALSE(scramMakeVerifier("pw", {}, kScramMinIterations));
    auto a = scramMakeVerifier("pw", bytesOf("salt1"), kScramMinIterations);
    auto b = scramMakeVerifier("pw", bytesOf("salt2"), kScramMinIterations);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->storedKey, b->storedKey);
    EXPECT_NE(a->storedKey, a->serverKey);
}

} // namespace
} // namespace kw::proto
