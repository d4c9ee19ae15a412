// SCRAM-SHA-256, RFC 5802 section 3 (algorithm) and section 7 (message syntax), with the
// RFC 7677 hash. Passwords are used as given, without SASLprep (RFC 4013): both ends of this
// system run the same code, so a name or password means the same bytes everywhere.
#include "scram.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kw::proto {

namespace {

// A multiple of three, so the base64 text comes out without '=' padding.
constexpr std::size_t kNonceBytes = 18; // 24 base64 characters

// RFC 5802 section 7: printable = %x21-2B / %x2D-7E (no comma).
bool isPrintableNonce(std::string_view s) {
    // Bytes above 0x7e fail whether char is signed or not: as negative values they are below 0x21,
    // otherwise they exceed 0x7e.
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](char c) { return c >= 0x21 && c <= 0x7e && c != ','; });
}

// Keeps empty pieces and returns at least one part even for empty input, so callers may read
// parts[0] unchecked: "a,,b" gives "a", "", "b". The parts are views into s and must not outlive
// it.
std::vector<std::string_view> splitAttributes(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = s.find(',', start);
        parts.push_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// "a=value" with the expected attribute letter.
bool attribute(std::string_view part, char name, std::string_view& value) {
    // An empty value passes: "r=" yields "". Callers that need content check for it themselves.
    // Later '=' signs, such as base64 padding, stay in the value.
    if (part.size() < 2 || part[0] != name || part[1] != '=') return false;
    value = part.substr(2);
    return true;
}

// Accepts only a plain decimal without leading zeros that fits 32 bits. "04096" fails on its first
// character, "4096x" because parsing stops before the end, and "4294967296" as out of range.
bool parseIterations(std::string_view s, std::uint32_t& out) {
    if (s.empty() || s[0] == '0') return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// XOR undoes itself, which both ends rely on: the client sends key ^ signature, and the server
// XORs the same signature in again to get the key back.
Digest xorDigest(const Digest& a, const Digest& b) {
    Digest r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = a[i] ^ b[i];
    return r;
}

Bytes concat(std::string_view a, ByteView b) {
    Bytes r(a.begin(), a.end());
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// The order r, s, i is fixed, because parseServerFirst looks for the attributes by position.
std::string serverFirstText(std::string_view fullNonce, ByteView salt, std::uint32_t iterations) {
    return "r=" + std::string(fullNonce) + ",s=" + base64Encode(salt) +
           ",i=" + std::to_string(iterations);
}

} // namespace

std::optional<ScramVerifier> scramMakeVerifier(std::string_view password, ByteView salt,
                                               std::uint32_t iterations) {
    // ScramClient refuses an empty salt or a lower count, so a verifier made with either could not
    // be used to log in.
    if (salt.empty() || iterations < kScramMinIterations) return std::nullopt;
    Digest salted{};
    if (!pbkdf2Sha256(view(password), salt, iterations, salted)) return std::nullopt;
    ScramVerifier v;
    v.salt.assign(salt.begin(), salt.end());
    v.iterations = iterations;
    Digest clientKey = hmacSha256(salted, view(std::string_view("Client Key")));
    // Only the hash of the client key is stored. It suffices to check a proof, but making one
    // takes the client key itself, which is why that is wiped below.
    v.storedKey = sha256(clientKey);
    v.serverKey = hmacSha256(salted, view(std::string_view("Server Key")));
    secureWipe(clientKey.data(), clientKey.size());
    secureWipe(salted.data(), salted.size());
    return v;
}

// Declaring a destructor leaves the struct without implicit move operations, so std::move on it
// copies the keys, and each object wipes its own copy.
ScramClientKeys::~ScramClientKeys() {
    secureWipe(clientKey.data(), clientKey.size());
    secureWipe(serverKey.data(), serverKey.size());
}

std::string scramEscapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '=')
            out += "=3D";
        else if (c == ',')
            out += "=2C";
        else
            out.push_back(c);
    }
    return out;
}

std::optional<std::string> scramUnescapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == ',') return std::nullopt;
        if (c != '=') {
            out.push_back(c);
            continue;
        }
        // At the end of the name substr returns fewer than two characters, which match neither
        // code, so a trailing "=" or "=3" is an error. So is lower-case "=3d".
        const std::string_view code = name.substr(i + 1, 2);
        if (code == "3D")
            out.push_back('=');
        else if (code == "2C")
            out.push_back(',');
        else
            return std::nullopt; // RFC 5802 section 5.1: any other '=' is an error
        // Skips the two code characters; the loop's own increment passes the '='. "a=2Cb" becomes
        // "a,b".
        i += 2;
    }
    return out;
}

std::string scramMakeNonce() {
    std::array<std::uint8_t, kNonceBytes> raw{};
    // An empty string means the random generator failed, and callers must check for it. The other
    // end would refuse such a nonce too: scramParseClientFirst rejects an empty one, and
    // parseServerFirst wants the server to add something.
    if (!randomBytes(raw)) return {};
    // The base64 alphabet is printable and has no comma.
    return base64Encode(raw);
}

// ---- client -------------------------------------------------------------------------------

ScramClient::ScramClient(std::string user, std::string nonce, std::string gs2Header,
                         Bytes channelBinding)
    : m_user(std::move(user)), m_nonce(std::move(nonce)), m_gs2(std::move(gs2Header)),
      m_binding(std::move(channelBinding)) {}

// finish() rebuilds the part after the GS2 header from the same members. The two texts must stay
// identical, or the proof covers a message the server did not receive.
std::string ScramClient::clientFirst() const {
    return m_gs2 + "n=" + scramEscapeName(m_user) + ",r=" + m_nonce;
}

bool ScramClient::parseServerFirst(std::string_view message) {
    // server-first-message = [reserved-mext ","] nonce "," salt "," iteration-count
    //                        ["," extensions]; a mandatory extension is not supported.
    const auto parts = splitAttributes(message);
    // Attributes are matched by position, so a leading "m=" extension fails at parts[0]. Parts
    // after the third are ignored here, yet the proof still covers them, because finish() signs
    // the whole message.
    std::string_view nonce, salt, iter;
    if (parts.size() < 3 || !attribute(parts[0], 'r', nonce) || !attribute(parts[1], 's', salt) ||
        !attribute(parts[2], 'i', iter))
        return false;
    // With our nonce "abc", "abcXYZ" passes, while "abc" fails for adding nothing and "abXYZ" for
    // not starting with ours.
    if (!isPrintableNonce(nonce) || nonce.size() <= m_nonce.size() ||
        nonce.substr(0, m_nonce.size()) != m_nonce)
        return false; // the server must extend our nonce, not replace it
    Bytes saltBytes;
    std::uint32_t iterations = 0;
    // The upper limit has to be checked here, before serverFirst spends that many PBKDF2 rounds.
    if (!base64Decode(salt, saltBytes) || saltBytes.empty() || !parseIterations(iter, iterations) ||
        iterations < kScramMinIterations || iterations > kScramMaxIterations)
        return false;
    // Members change only after every check has passed, so a malformed message leaves the earlier
    // state alone.
    m_serverFirst = std::string(message);
    m_fullNonce = std::string(nonce);
    m_keys.salt = std::move(saltBytes);
    m_keys.iterations = iterations;
    return true;
}

bool ScramClient::serverFirst(std::string_view message, std::string_view password,
                              std::string& clientFinal) {
    if (!parseServerFirst(message)) return false;
    Digest salted{};
    if (!pbkdf2Sha256(view(password), m_keys.salt, m_keys.iterations, salted)) return false;
    m_keys.clientKey = hmacSha256(salted, view(std::string_view("Client Key")));
    m_keys.serverKey = hmacSha256(salted, view(std::string_view("Server Key")));
    // Both keys derive from the salted password, so it is erased once they exist. The keys stay in
    // m_keys, where serverFinal needs the server key and keys() offers them for a later login.
    secureWipe(salted.data(), salted.size());
    return finish(message, clientFinal);
}

bool ScramClient::serverFirst(std::string_view message, const ScramClientKeys& kept,
                              std::string& clientFinal) {
    if (!parseServerFirst(message)) return false;
    // Kept keys belong to one salt and count; a changed verifier needs the password again.
    if (kept.iterations != m_keys.iterations || kept.salt != m_keys.salt) return false;
    // No PBKDF2 run is needed on this path. Copying both keys makes keys() complete after either
    // form of serverFirst.
    m_keys.clientKey = kept.clientKey;
    m_keys.serverKey = kept.serverKey;
    return finish(message, clientFinal);
}

// Builds the message both ends sign, then the proof. For user "bob" and nonce "abc" the signed
// text is "n=bob,r=abc", the server's message as received, and "c=...,r=abcXYZ", joined by commas.
// Both callers must have filled m_keys and m_fullNonce first.
bool ScramClient::finish(std::string_view message, std::string& clientFinal) {
    const std::string bare = "n=" + scramEscapeName(m_user) + ",r=" + m_nonce;
    // Sending the GS2 header back inside "c=" brings it under the proof, since the "n=...,r=..."
    // text leaves it out.
    const Bytes cbind = concat(m_gs2, m_binding);
    const std::string withoutProof = "c=" + base64Encode(cbind) + ",r=" + m_fullNonce;
    // Kept as a member because serverFinal checks the server's signature over this same text.
    m_authMessage = bare + "," + std::string(message) + "," + withoutProof;
    Digest storedKey = sha256(m_keys.clientKey);
    Digest signature = hmacSha256(storedKey, view(m_authMessage));
    // The signature masks the client key, so the proof can be sent in clear: recovering the key
    // takes the stored key that produced the signature.
    Digest proof = xorDigest(m_keys.clientKey, signature);
    clientFinal = withoutProof + ",p=" + base64Encode(proof);
    secureWipe(storedKey.data(), storedKey.size());
    secureWipe(signature.data(), signature.size());
    secureWipe(proof.data(), proof.size());
    return true;
}

// Proves that the server holds this account's server key. Until it returns true, the client has no
// evidence of whom it logged in to. An empty m_authMessage means that no serverFirst call has
// succeeded yet.
bool ScramClient::serverFinal(std::string_view message) const {
    // server-final-message = (server-error / verifier) ["," extensions]
    if (m_authMessage.empty()) return false;
    const auto parts = splitAttributes(message);
    std::string_view value;
    if (!attribute(parts[0], 'v', value)) return false; // "e=..." or garbage
    Bytes got;
    if (!base64Decode(value, got)) return false;
    const Digest expected = hmacSha256(m_keys.serverKey, view(m_authMessage));
    return constantTimeEqual(got, expected);
}

// ---- server -------------------------------------------------------------------------------

std::optional<ScramClientFirst> scramParseClientFirst(std::string_view message) {
    // gs2-header = gs2-cbind-flag "," [authzid] ","; gs2-cbind-flag = "p=" cb-name / "n" / "y"
    const std::size_t c1 = message.find(',');
    if (c1 == std::string_view::npos) return std::nullopt;
    const std::size_t c2 = message.find(',', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    // The first two commas delimit the GS2 header: "p=kw-nx,,n=bob,r=abc" gives flag "p=kw-nx", an
    // empty authzid and the bare part "n=bob,r=abc".
    const std::string_view flag = message.substr(0, c1);
    const std::string_view authzid = message.substr(c1 + 1, c2 - c1 - 1);
    // Only the syntax is judged here. Whether the channel binding matches is decided in
    // clientFinal, which compares the header and the data together.
    if (!(flag == "n" || flag == "y" || (flag.size() > 2 && flag.substr(0, 2) == "p=")))
        return std::nullopt;
    if (!authzid.empty() && (authzid.size() < 3 || authzid.substr(0, 2) != "a="))
        return std::nullopt;
    ScramClientFirst out;
    // Includes the second comma, since the client encodes the header in "c=" with it.
    out.gs2Header = std::string(message.substr(0, c2 + 1));
    const std::string_view bare = message.substr(c2 + 1);
    const auto parts = splitAttributes(bare);
    std::string_view user, nonce;
    // Exactly "n=user,r=nonce": extensions are not used by this system, and a mandatory one
    // ("m=") must make the exchange fail (RFC 5802 section 5.1).
    if (parts.size() != 2 || !attribute(parts[0], 'n', user) || !attribute(parts[1], 'r', nonce) ||
        user.empty() || !isPrintableNonce(nonce))
        return std::nullopt;
    // Unescaping comes after the split, so a comma in a name, sent as "=2C", cannot be taken for a
    // separator.
    auto name = scramUnescapeName(user);
    if (!name) return std::nullopt;
    out.user = std::move(*name);
    out.nonce = std::string(nonce);
    // Kept byte for byte, because the proof is computed over the text the client sent, not over a
    // re-encoded form.
    out.bare = std::string(bare);
    return out;
}

// The full nonce is read from m_first, as the parameter has already been moved from. This depends
// on m_first being declared before m_fullNonce in the class.
ScramServer::ScramServer(ScramClientFirst first, ScramVerifier verifier, std::string serverNonce,
                         Bytes expectedBinding)
    : m_first(std::move(first)), m_verifier(std::move(verifier)),
      m_fullNonce(m_first.nonce + serverNonce), m_binding(std::move(expectedBinding)) {
    // Built once, so that the text sent and the text checked in clientFinal are the same.
    m_serverFirst = serverFirstText(m_fullNonce, m_verifier.salt, m_verifier.iterations);
}

std::string ScramServer::serverFirst() const { return m_serverFirst; }

bool ScramServer::clientFinal(std::string_view message, std::string& serverFinal) {
    // client-final-message = channel-binding "," nonce ["," extensions] "," proof
    const std::size_t proofAt = message.rfind(",p=");
    if (proofAt == std::string_view::npos) return false;
    const std::string_view withoutProof = message.substr(0, proofAt);
    const std::string_view proofText = message.substr(proofAt + 3);
    const auto parts = splitAttributes(withoutProof);
    std::string_view cb, nonce;
    if (parts.size() != 2 || !attribute(parts[0], 'c', cb) || !attribute(parts[1], 'r', nonce))
        return false;
    // The binding must be our own view of the channel under the GS2 header of client-first:
    // a man in the middle sees a different handshake hash and cannot produce ours.
    Bytes cbGot;
    if (!base64Decode(cb, cbGot) || !constantTimeEqual(cbGot, concat(m_first.gs2Header, m_binding)))
        return false;
    if (nonce != m_fullNonce) return false;
    Bytes proof;
    // The size check keeps the std::copy below within proofDigest.
    if (!base64Decode(proofText, proof) || proof.size() != sizeof(Digest)) return false;
    const std::string authMessage = m_first.bare + "," + m_serverFirst + "," +
                                    std::string(withoutProof);
    Digest signature = hmacSha256(m_verifier.storedKey, view(authMessage));
    Digest proofDigest{};
    std::copy(proof.begin(), proof.end(), proofDigest.begin());
    // Yields the real client key only if the client used that key and signed the same text. Any
    // difference gives another value, whose hash does not match storedKey.
    Digest clientKey = xorDigest(proofDigest, signature);
    const Digest storedKey = sha256(clientKey);
    const bool ok = constantTimeEqual(storedKey, m_verifier.storedKey);
    // Wiped before the result is acted on, so the failure path erases them too. After a correct
    // proof this is the client's real key, which the server must not keep.
    secureWipe(clientKey.data(), clientKey.size());
    secureWipe(signature.data(), signature.size());
    if (!ok) return false;
    // Sent only after a correct proof. The client recomputes this signature in serverFinal with
    // its own server key.
    serverFinal = "v=" + base64Encode(hmacSha256(m_verifier.serverKey, view(authMessage)));
    return true;
}

} // namespace kw::proto
