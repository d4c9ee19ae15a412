// The test vectors of docs/protocol.md, read from the document itself and run through the code:
// both handshakes with the vectors' fixed keys, every intermediate h and ck, the datagrams, the
// transport keys, and the SCRAM login bound to the handshake hash with its sealed messages. A
// byte changed in the document or in the code fails here.
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/packet.h"
#include "proto/scram.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kw::proto {
namespace {

// ---- reading the document --------------------------------------------------------------------
// A vector is a fenced block whose info string is "kw-vector NAME". Each line is "key: value";
// a line that starts with white space continues the value above it; "#" starts a comment line.
// A value is hex (white space between digits is ignored) or one or more "quoted" pieces that
// are joined; "step" values are free text.

struct Entry {
    // One "key: value" line of a block, with continuation lines already joined into the value. The
    // value stays raw text: whether it is hex, quoted text, a decimal number or a step name is
    // decided by the helper that reads it.
    std::string key;
    std::string value;
};

// Entries stay in document order and keys may repeat. A handshake block lists "step", "h" and "ck"
// again and again, and documentSteps depends on that order, so a map keyed by name could not
// replace the vector.
struct Vector {
    std::string name;
    std::vector<Entry> entries;

    // Returns the first entry with the key, or nullptr when there is none. The pointer leads into
    // entries, so it holds only while the block is not changed.
    const std::string* find(std::string_view key) const {
        for (const auto& e : entries)
            if (e.key == key) return &e.value;
        return nullptr;
    }
};

// The carriage return is stripped only at the end, so a document saved with CRLF line ends reads
// the same as one with LF.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// Walks the document line by line in two states: outside a block everything but an opening fence
// is skipped, inside one each line becomes an entry or extends the last. The caller must look at
// error and not at the map alone, because a file that cannot be opened and a block left open at
// the end of the file both still return a map.
std::map<std::string, Vector> readVectors(const std::string& path, std::string& error) {
    std::map<std::string, Vector> out;
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return out;
    }
    constexpr std::string_view kFence = "```kw-vector ";
    // Null outside a block, otherwise the block being filled. It doubles as the parser's state.
    Vector* current = nullptr;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!current) {
            if (line.rfind(kFence, 0) == 0) {
                const std::string name = trim(std::string_view(line).substr(kFence.size()));
                // A name used for a second block finds the same Vector again, so the new entries
                // are appended to the earlier ones and find still answers with the first match.
                current = &out[name];
                current->name = name;
            }
            continue;
        }
        // The closing fence must be tested before the line is parsed as an entry, or it would be
        // reported as a line without a colon.
        if (line.rfind("```", 0) == 0) {
            current = nullptr;
            continue;
        }
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        // The test looks at line and not at text, since trim has already removed the leading white
        // space that marks a continuation.
        if (line[0] == ' ' || line[0] == '\t') {
            if (current->entries.empty()) {
                error = "line " + std::to_string(number) + " continues no value";
                return {};
            }
            // The joining space is harmless to the readers of values: "0a0b" continued by "0c"
            // becomes "0a0b 0c", which parseHex reads as three bytes, and quoted pieces may be
            // separated by spaces too.
            current->entries.back().value += " " + text;
            continue;
        }
        // Only the first colon separates, so a value may hold colons of its own.
        const auto colon = text.find(':');
        if (colon == std::string::npos) {
            error = "line " + std::to_string(number) + " has no \"key: value\"";
            return {};
        }
        current->entries.push_back({trim(text.substr(0, colon)), trim(text.substr(colon + 1))});
    }
    // At the end of the file current is still set only if a closing fence never came.
    if (current) error = "the block " + current->name + " is not closed";
    return out;
}

// Collects digits in pairs: hi holds the first digit of a pair, or -1 when none is waiting. For
// "0a" hi becomes 0, then 0 << 4 | 10 gives the byte 10. Upper case and tabs are refused, and an
// empty text is valid and gives no bytes. On failure out keeps the bytes read so far.
bool parseHex(std::string_view text, Bytes& out) {
    out.clear();
    int hi = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c == ' ')
            continue;
        else
            return false;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit still waiting for its partner means an odd count, as in "abc", where "c" is left
    // over.
    return hi < 0;
}

// The quoted pieces of a value, joined.
bool parseText(std::string_view text, std::string& out) {
    out.clear();
    std::size_t at = 0;
    // Tells an explicit empty text, written as two quotes, from a value with no quoted piece at
    // all. The first is valid, the second is refused.
    bool any = false;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        if (text[at] != '"') return false;
        const auto end = text.find('"', at + 1);
        if (end == std::string_view::npos) return false;
        // Everything up to the next quote is taken as it stands. There are no escapes, so a piece
        // cannot contain a quote itself.
        out.append(text.substr(at + 1, end - at - 1));
        at = end + 1;
        any = true;
    }
    return any;
}

// The environment variable takes precedence over the path compiled in through the macro of the
// same name, so a built test can be pointed at another copy of the document.
std::string protocolDocument() {
    if (const char* path = std::getenv("KW_PROTOCOL_DOC")) return path;
    return KW_PROTOCOL_DOC;
}

// Gives the tests typed access to the document's blocks. The accessors build on each other: fixed
// and number go through hex, and hex, text and decimal go through value. A missing or malformed
// entry is recorded as a failure that names the block and key, and a usable fallback is returned
// so the test can go on and report more.
class DocumentVectors : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the document is parsed a single time and its result shared
    // through the static members.
    static void SetUpTestSuite() { s_vectors = readVectors(protocolDocument(), s_error); }

    // The fatal assertion keeps the test body from running, so a document that could not be read
    // shows up as one clear error in each test and not as a series of missing keys.
    void SetUp() override { ASSERT_EQ(s_error, "") << "reading " << protocolDocument(); }

    const Vector& vector(const std::string& name) {
        const auto it = s_vectors.find(name);
        if (it == s_vectors.end()) {
            ADD_FAILURE() << "docs/protocol.md has no block kw-vector " << name;
            // The fallback is static because the function returns a reference, which must outlive
            // the call.
            static const Vector none;
            return none;
        }
        return it->second;
    }

    static const std::string& value(const Vector& v, std::string_view key) {
        static const std::string none;
        const std::string* got = v.find(key);
        if (!got) ADD_FAILURE() << "kw-vector " << v.name << " has no " << key;
        return got ? *got : none;
    }

    static Bytes hex(const Vector& v, std::string_view key) {
        Bytes out;
        EXPECT_TRUE(parseHex(value(v, key), out)) << v.name << " " << key << " is not hex";
        return out;
    }

    template <std::size_t N>
    static std::array<std::uint8_t, N> fixed(const Vector& v, std::string_view key) {
        const Bytes b = hex(v, key);
        std::array<std::uint8_t, N> a{};
        EXPECT_EQ(b.size(), N) << v.name << " " << key;
        // The copy is limited to the shorter of the two sizes, so a value of the wrong length has
        // been reported but neither overruns the array nor reads past the bytes. Missing bytes
        // stay zero.
        std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
        return a;
    }

    // Reads the hex as a big-endian number: "0102" gives 1 << 8 | 2 = 258. The value must have
    // exactly as many bytes as T, leading zeros included.
    template <class T>
    static T number(const Vector& v, std::string_view key) {
        const Bytes b = hex(v, key);
        EXPECT_EQ(b.size(), sizeof(T)) << v.name << " " << key;
        T n = 0;
        for (std::uint8_t byte : b) n = static_cast<T>(n << 8 | byte);
        return n;
    }

    static std::string text(const Vector& v, std::string_view key) {
        std::string out;
        EXPECT_TRUE(parseText(value(v, key), out)) << v.name << " " << key << " is not \"text\"";
        return out;
    }

    static std::uint32_t decimal(const Vector& v, std::string_view key) {
        const std::string& s = value(v, key);
        std::uint32_t n = 0;
        // from_chars stops at the first character that is not a digit, so the end is compared too:
        // without that, "4096x" would pass as 4096.
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        EXPECT_TRUE(ec == std::errc() && end == s.data() + s.size()) << v.name << " " << key;
        return n;
    }

    // Compares bytes the code made with the document's hex, white space aside.
    static void expectHex(const Vector& v, std::string_view key, ByteView actual) {
        // The document's hex is parsed and written out again, so both sides have the same spelling
        // and a mismatch prints as two readable strings.
        EXPECT_EQ(toHex(actual), toHex(hex(v, key))) << "kw-vector " << v.name << ", " << key;
    }

    // The document gives both halves of a key pair, but the code is handed only the private one.
    // The public half is derived and then compared, which checks the document and ecDerivePublic
    // against each other.
    static EcKeyPair keyPair(const Vector& v, const std::string& name) {
        EcKeyPair k;
        k.priv = fixed<32>(v, name + ".priv");
        EXPECT_TRUE(ecDerivePublic(k)) << name;
        expectHex(v, name + ".pub", k.pub);
        return k;
    }

    // Split's keys and the final h, as both ends computed them.
    static void expectKeys(const Vector& v, const HandshakeResult& initiator,
                           const HandshakeResult& responder) {
        expectHex(v, "initiator.send", initiator.sendKey);
        expectHex(v, "initiator.receive", initiator.recvKey);
        expectHex(v, "responder.send", responder.sendKey);
        expectHex(v, "responder.receive", responder.recvKey);
        expectHex(v, "hash", initiator.hash);
        expectHex(v, "hash", responder.hash);
    }

    static std::map<std::string, Vector> s_vectors;
    static std::string s_error;
};

std::map<std::string, Vector> DocumentVectors::s_vectors;
std::string DocumentVectors::s_error;

// ---- handshake transcripts ------------------------------------------------------------------

struct Step {
    std::string operation;
    std::string h, ck;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << s.operation << " h=" << s.h << " ck=" << s.ck;
}

// The steps the document lists: "step: Operation remark", then "h:" and "ck:". The document
// names each step as the sender of its message writes it; the reader's DecryptAndHash is the
// sender's EncryptAndHash.
std::vector<Step> documentSteps(const Vector& v) {
    std::vector<Step> steps;
    for (const auto& e : v.entries) {
        if (e.key == "step") {
            // Keeps the operation up to the first space and drops the remark. Without a space,
            // find returns npos and the whole value is kept.
            steps.push_back({e.value.substr(0, e.value.find(' ')), "", ""});
        } else if ((e.key == "h" || e.key == "ck") && !steps.empty()) {
            Bytes b;
            EXPECT_TRUE(parseHex(e.value, b)) << v.name << " step " << steps.size();
            (e.key == "h" ? steps.back().h : steps.back().ck) = toHex(b);
        }
    }
    return steps;
}

// Collects the steps one side of a handshake reports. The probe's callback captures this, and the
// probe keeps the pointer to the ephemeral key, so both the Recorder and the key pair must stay
// alive and in place while the probe is in use.
struct Recorder {
    std::vector<Step> steps;
    HandshakeProbe probe(const EcKeyPair* ephemeral) {
        HandshakeProbe p;
        p.ephemeral = ephemeral;
        p.onStep = [this](std::string_view op, const Digest& h, const Digest& ck) {
            // DecryptAndHash is recorded as EncryptAndHash, so the transcripts of sender and
            // reader can both be compared with the single list in the document.
            steps.push_back(
                {op == "DecryptAndHash" ? "EncryptAndHash" : std::string(op), toHex(h), toHex(ck)});
        };
        return p;
    }
};

// Plays both ends in one process, with the ephemeral keys fixed through the probes so that every
// datagram is reproducible. The server answers the message that carries the cookie, not the first
// one, so this path covers the retry as well.
TEST_F(DocumentVectors, NodeServerHandshake) {
    const Vector& v = vector("nx-handshake");
    const EcKeyPair nodeE = keyPair(v, "node.ephemeral");
    const EcKeyPair serverS = keyPair(v, "server.static");
    const EcKeyPair serverE = keyPair(v, "server.ephemeral");
    const auto nodeIndex = number<std::uint32_t>(v, "node.index");
    const auto serverIndex = number<std::uint32_t>(v, "server.index");
    const Cookie cookie = fixed<kCookieSize>(v, "cookie");

    Recorder node, server;
    const HandshakeProbe nodeProbe = node.probe(&nodeE), serverProbe = server.probe(&serverE);
    ServerHandshakeInitiator initiator;
    Bytes init;
    ASSERT_TRUE(initiator.start(nodeIndex, init, &nodeProbe));
    expectHex(v, "ServerInit", init);
    expectHex(v, "CookieReply", buildCookieReply(nodeIndex, cookie));
    Bytes withCookie;
    ASSERT_TRUE(initiator.withCookie(cookie, withCookie));
    expectHex(v, "ServerInit.cookie", withCookie);

    const auto info = parseServerInit(withCookie);
    ASSERT_TRUE(info);
    Bytes response;
    const auto serverKeys = respondServerInit(serverS, *info, serverIndex, response, &serverProbe);
    ASSERT_TRUE(serverKeys);
    expectHex(v, "ServerResponse", response);
    // Starts zeroed and is filled by finish with the static key the server proved. The node was
    // never given that key in start, so the comparison below shows it came out of the response.
    EcPublic proved{};
    const auto nodeKeys = initiator.finish(response, proved, &nodeProbe);
    ASSERT_TRUE(nodeKeys);
    EXPECT_EQ(proved, serverS.pub);

    const auto steps = documentSteps(v);
    EXPECT_EQ(node.steps, steps) << "the node's h and ck, step by step";
    EXPECT_EQ(server.steps, steps) << "the server's h and ck, step by step";
    expectKeys(v, *nodeKeys, *serverKeys);
    // Each side must have learned the index the other one chose, so the two values are compared
    // crosswise.
    EXPECT_EQ(nodeKeys->remoteIndex, serverIndex);
    EXPECT_EQ(serverKeys->remoteIndex, nodeIndex);
}

// Both ends get the same psk, and neither has a static key pair here. As each side's steps are
// compared with the document separately, a mistake made alike on both ends still fails, though the
// two would agree with each other.
TEST_F(DocumentVectors, NodeNodeHandshake) {
    const Vector& v = vector("nnpsk0-handshake");
    const EcKeyPair initiatorE = keyPair(v, "initiator.ephemeral");
    const EcKeyPair responderE = keyPair(v, "responder.ephemeral");
    const auto initiatorIndex = number<std::uint32_t>(v, "initiator.index");
    const auto responderIndex = number<std::uint32_t>(v, "responder.index");
    const auto introId = number<std::uint64_t>(v, "intro_id");
    const Digest psk = fixed<32>(v, "psk");

    Recorder initiatorSteps, responderSteps;
    const HandshakeProbe ip = initiatorSteps.probe(&initiatorE);
    const HandshakeProbe rp = responderSteps.probe(&responderE);
    PeerHandshakeInitiator initiator;
    Bytes init;
    ASSERT_TRUE(initiator.start(psk, introId, initiatorIndex, init, &ip));
    expectHex(v, "PeerInit", init);
    Bytes response;
    const auto responderKeys = respondPeerInit(psk, init, responderIndex, response, &rp);
    ASSERT_TRUE(responderKeys);
    expectHex(v, "PeerResponse", response);
    const auto initiatorKeys = initiator.finish(response, &ip);
    ASSERT_TRUE(initiatorKeys);

    const auto steps = documentSteps(v);
    EXPECT_EQ(initiatorSteps.steps, steps) << "the initiator's h and ck, step by step";
    EXPECT_EQ(responderSteps.steps, steps) << "the responder's h and ck, step by step";
    expectKeys(v, *initiatorKeys, *responderKeys);

    // The initiator's first packet on the session, and the responder taking it.
    Transport initiatorSide(initiatorKeys->sendKey, initiatorKeys->recvKey,
                            initiatorKeys->remoteIndex);
    Transport responderSide(responderKeys->sendKey, responderKeys->recvKey,
                            responderKeys->remoteIndex);
    // The keys must also work in use: what the initiator seals with its send key has to match the
    // document's datagram and then open with the responder's receive key.
    Bytes keepalive, opened;
    ASSERT_TRUE(initiatorSide.seal(encodeEmpty(MessageType::PeerKeepalive), keepalive));
    expectHex(v, "PeerKeepalive.datagram", keepalive);
    ASSERT_TRUE(responderSide.open(keepalive, opened));
    EXPECT_TRUE(decodeEmpty(opened, MessageType::PeerKeepalive));
}

// The login on the session of the node-server vector: SCRAM bound to its handshake hash, and
// the four login messages as they travel in Data packets.
TEST_F(DocumentVectors, ScramLoginOverTheChannel) {
    const Vector& nx = vector("nx-handshake");
    const Vector& v = vector("scram-login");
    // The hash comes from the handshake block and is given to both the SCRAM client and the
    // server, which is what ties this login to that session.
    const Bytes binding = hex(nx, "hash");
    const std::string user = text(v, "user"), password = text(v, "password");
    const Bytes salt = hex(v, "salt");
    const std::uint32_t iterations = decimal(v, "iterations");

    ScramClient client(user, text(v, "client.nonce"), std::string(kScramGs2Header), binding);
    const std::string clientFirst = client.clientFirst();
    EXPECT_EQ(clientFirst, text(v, "client-first"));
    const auto first = scramParseClientFirst(clientFirst);
    ASSERT_TRUE(first);
    const auto verifier = scramMakeVerifier(password, salt, iterations);
    ASSERT_TRUE(verifier);
    expectHex(v, "StoredKey", verifier->storedKey);
    expectHex(v, "ServerKey", verifier->serverKey);
    ScramServer server(*first, *verifier, text(v, "server.nonce"), binding);
    const std::string serverFirst = server.serverFirst();
    EXPECT_EQ(serverFirst, text(v, "server-first"));
    std::string clientFinal, serverFinal;
    // Must come before the ClientKey is compared, since this call is the one that receives the
    // password and the server's salt and iteration count.
    ASSERT_TRUE(client.serverFirst(serverFirst, password, clientFinal));
    expectHex(v, "ClientKey", client.keys().clientKey);
    EXPECT_EQ(clientFinal, text(v, "client-final"));
    ASSERT_TRUE(server.clientFinal(clientFinal, serverFinal));
    EXPECT_EQ(serverFinal, text(v, "server-final"));
    EXPECT_TRUE(client.serverFinal(serverFinal));

    // The sessions' transports, from the keys of the handshake vector.
    Transport node(fixed<32>(nx, "initiator.send"), fixed<32>(nx, "initiator.receive"),
                   number<std::uint32_t>(nx, "server.index"));
    // The second argument pair mirrors the node's transport, and each side is built with the index
    // the other end chose: the node sends to server.index, the server to node.index. The keys are
    // read from the document, so this part does not depend on running the handshake again.
    Transport kwserver(fixed<32>(nx, "responder.send"), fixed<32>(nx, "responder.receive"),
                       number<std::uint32_t>(nx, "node.index"));
    LoginStart start;
    start.object = text(v, "object");
    start.scramClientFirst = clientFirst;
    start.user = user;
    start.nodeId = number<std::uint64_t>(v, "nodeId");
    // from and to are references, so both messages of one side pass through the same Transport
    // object: the node seals LoginStart and then LoginProof. The rows must keep the order of the
    // login, because each datagram is compared byte for byte.
    const struct {
        const char* name;
        Transport& from;
        Transport& to;
        Bytes message;
    } flow[] = {
        {"LoginStart", node, kwserver, encode(start)},
        {"LoginChallenge", kwserver, node, encode(LoginChallenge{serverFirst})},
        {"LoginProof", node, kwserver, encode(LoginProof{clientFinal})},
        {"LoginResult", kwserver, node,
         encode(LoginResult{0, serverFinal, "", "", text(v, "observed"), ""})},
    };
    for (const auto& step : flow) {
        expectHex(v, std::string(step.name), step.message);
        Bytes datagram, opened;
        ASSERT_TRUE(step.from.seal(step.message, datagram)) << step.name;
        expectHex(v, std::string(step.name) + ".datagram", datagram);
        ASSERT_TRUE(step.to.open(datagram, opened)) << step.name;
        EXPECT_EQ(opened, step.message) << step.name;
    }
}

// The reader itself: a vector that breaks the format is an error, not an empty block.
TEST(VectorFormat, RefusesWhatItCannotRead) {
    Bytes b;
    EXPECT_TRUE(parseHex("04 0a ff", b));
    EXPECT_EQ(b, (Bytes{0x04, 0x0a, 0xff}));
    EXPECT_FALSE(parseHex("0g", b));
    EXPECT_FALSE(parseHex("abc", b)) << "odd number of digits";
    EXPECT_FALSE(parseHex("AB", b)) << "lower case only, one spelling";
    std::string t;
    EXPECT_TRUE(parseText("\"n=user,\" \"r=abc\"", t));
    EXPECT_EQ(t, "n=user,r=abc");
    EXPECT_FALSE(parseText("n=user", t));
    EXPECT_FALSE(parseText("\"open", t));
}

} // namespace
} // namespace kw::proto
