// What a member says about itself on the bus is signed with its static key (the P-256 key that
// nodes pin and whose public half the heartbeat carries): heartbeats, goodbyes and presence
// (online, offline, sync, state). ECDSA P-256 with SHA-256 (FIPS 186-5), DER signature in
// lowercase hex appended to the body as " sig=HEX". The signed bytes are
//   "kw cluster sig 1" || 0x00 || subject || 0x00 || body up to " sig="
// so a signature holds only for the subject it was sent on, and so for its sender and, on a
// directed subject, its receiver.
//
// Which key is a member's comes from the members file (`--cluster-members-file`): one line
// `NAME FINGERPRINT` per member and front, FINGERPRINT the SHA-256 of its SEC 1 public key in
// lowercase hex, the same that a node's ServerCfg Key= pins and that kwserver logs at start.
#pragma once

#include "proto/crypto.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw::server::cluster {

inline constexpr std::string_view kSignatureField = " sig=";

// body + " sig=HEX"; body unchanged when signing fails (the receivers then refuse it).
std::string signBody(const proto::EcKeyPair& key, std::string_view subject, std::string body);

// Splits " sig=HEX" off the end of body: the body before it, and the signature's bytes.
struct SignedBody {
    std::string_view body;
    proto::Bytes signature;
};
std::optional<SignedBody> splitSignature(std::string_view body);
bool verifyBody(const proto::EcPublic& key, std::string_view subject, const SignedBody& body);

// The members file: name -> fingerprint.
class MemberKeys {
public:
    // Reads the file; nullopt with the line number in error for a line that is not
    // `NAME FINGERPRINT` (a valid member name, 64 lowercase hex digits) or repeats a name.
    // Blank lines and lines starting with '#' are skipped.
    static std::optional<MemberKeys> read(const std::string& path, std::string& error);

    // Whether key is the key listed for name (false for a name that is not listed).
    bool matches(const std::string& name, const proto::EcPublic& key) const;
    bool lists(const std::string& name) const { return m_fingerprints.contains(name); }
    std::size_t size() const { return m_fingerprints.size(); }

private:
    std::map<std::string, proto::Digest, std::less<>> m_fingerprints;
};

// The members file of the configuration, if any: nullptr without one, and also (with error
// set) when it cannot be read. `self` must be listed with `own`'s key, else it is an error too:
// every other member would refuse this one. With self empty that check is left to later.
std::shared_ptr<const MemberKeys> loadMemberKeys(const std::optional<std::string>& path,
                                                 std::string& error);
bool checkListed(const MemberKeys& keys, const std::string& self, const proto::EcPublic& own,
                 std::string& error);

// 130 lowercase hex digits of a SEC 1 uncompressed point, as the heartbeat's key field.
std::optional<proto::EcPublic> publicKeyFromHex(std::string_view hex);

} // namespace kw::server::cluster
