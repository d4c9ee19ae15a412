/*
 * Signs text with a member's P-256 key, checks such signatures, and loads the list that ties
 * member names to key fingerprints. Signing and verifying build an OpenSSL key from raw bytes and
 * hash bytes framed by one shared helper, so both sides change together. A receiver splits the
 * signature off first, then verifies the remaining body with the subject. That proves only that
 * the holder of the given key signed it; whether the key belongs to a name is the separate
 * fingerprint lookup. The functions share no mutable state, and the loaded list is handed out as
 * const.
 */
#include "server/cluster/signing.h"

#include "server/cluster/member_table.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fstream>
#include <memory>

namespace kw::server::cluster {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
// Zeroes the number before freeing it, because it holds the private scalar.
void freeBn(BIGNUM* bn) { BN_clear_free(bn); }
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, freeBn>>;

// An EVP_PKEY from the raw P-256 key: the public point, and the scalar when priv is given.
PkeyPtr makeKey(const proto::EcPublic& pub, const proto::EcPrivate* priv) {
    BldPtr bld(OSSL_PARAM_BLD_new());
    // A null d is normal for a public key, so the check below treats it as a failure only when
    // priv was given.
    BnPtr d(priv ? BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr) : nullptr);
    // The builder keeps references to the pushed octet string and number, so pub and d must stay
    // alive until OSSL_PARAM_BLD_to_param has copied them.
    if (!bld || (priv && !d) ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                          pub.size()) ||
        (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())))
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// The zero bytes keep the boundary between subject and body fixed: subject "a" with body "bc" and
// subject "ab" with body "c" would otherwise give the same bytes. They are pushed one by one
// because a string built from a literal stops at its terminator.
std::string signedBytes(std::string_view subject, std::string_view body) {
    std::string bytes("kw cluster sig 1");
    bytes.push_back('\0');
    bytes.append(subject);
    bytes.push_back('\0');
    bytes.append(body);
    return bytes;
}

} // namespace

std::string signBody(const proto::EcKeyPair& key, std::string_view subject, std::string body) {
    PkeyPtr pkey = makeKey(key.pub, &key.priv);
    MdCtxPtr md(EVP_MD_CTX_new());
    const std::string bytes = signedBytes(subject, body);
    // The call with a null buffer yields only the maximum signature size. The second call signs
    // and sets size to the real length, which varies in DER, hence the resize afterwards.
    std::size_t size = 0;
    if (!pkey || !md ||
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &size, nullptr, 0) != 1)
        return body;
    proto::Bytes signature(size);
    if (EVP_DigestSign(md.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
        return body;
    signature.resize(size);
    return body + std::string(kSignatureField) + proto::toHex(signature);
}

std::optional<SignedBody> splitSignature(std::string_view body) {
    // The last occurrence counts, so an earlier " sig=" remains part of the signed body. The
    // returned body is a view into the caller's buffer, which must outlive it.
    const auto at = body.rfind(kSignatureField);
    if (at == std::string_view::npos) return std::nullopt;
    SignedBody out;
    out.body = body.substr(0, at);
    const std::string_view hex = body.substr(at + kSignatureField.size());
    // A DER ECDSA P-256 signature is 8 to 72 bytes.
    if (hex.size() < 16 || hex.size() > 144 || !proto::fromHex(hex, out.signature))
        return std::nullopt;
    return out;
}

bool verifyBody(const proto::EcPublic& key, std::string_view subject, const SignedBody& body) {
    PkeyPtr pkey = makeKey(key, nullptr);
    MdCtxPtr md(EVP_MD_CTX_new());
    const std::string bytes = signedBytes(subject, body.body);
    // OpenSSL returns 0 for a mismatch and may return a negative value for an error, so only a
    // comparison with 1 accepts a signature.
    return pkey && md &&
           EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(md.get(), body.signature.data(), body.signature.size(),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
}

std::optional<proto::EcPublic> publicKeyFromHex(std::string_view hex) {
    proto::Bytes bytes;
    proto::EcPublic key{};
    // The length test comes first, so an empty input never reaches bytes[0]. 0x04 marks an
    // uncompressed point.
    if (hex.size() != 2 * key.size() || !proto::fromHex(hex, bytes) || bytes[0] != 0x04)
        return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::optional<MemberKeys> MemberKeys::read(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    MemberKeys keys;
    std::string line;
    // Skipped lines are counted too, so the number in an error is the line's position in the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        // Without a space, the whole line becomes the name and rest stays empty, which the length
        // test below refuses.
        const std::string name = line.substr(0, space);
        proto::Bytes fingerprint;
        const std::string_view rest = space == std::string::npos
                                          ? std::string_view()
                                          : std::string_view(line).substr(space + 1);
        // Only the first space separates, so a second or a trailing one makes rest 65 characters
        // long and the line is refused. One bad line rejects the whole file.
        if (!validMemberName(name) || rest.size() != 64 || !proto::fromHex(rest, fingerprint) ||
            keys.m_fingerprints.contains(name)) {
            error = path + " line " + std::to_string(number) +
                    ": expected NAME FINGERPRINT (a member name once, 64 lowercase hex digits)";
            return std::nullopt;
        }
        // operator[] creates the entry here; the duplicate test above ensures it never overwrites
        // an earlier one.
        std::copy(fingerprint.begin(), fingerprint.end(), keys.m_fingerprints[name].begin());
    }
    return keys;
}

std::shared_ptr<const MemberKeys> loadMemberKeys(const std::optional<std::string>& path,
                                                 std::string& error) {
    // Clearing error lets the caller tell the two null results apart: empty means no file is
    // configured, non-empty means reading failed.
    error.clear();
    if (!path) return nullptr;
    auto keys = MemberKeys::read(*path, error);
    if (!keys) return nullptr;
    return std::make_shared<const MemberKeys>(std::move(*keys));
}

bool checkListed(const MemberKeys& keys, const std::string& self, const proto::EcPublic& own,
                 std::string& error) {
    // The message on failure includes the fingerprint of own, in the form the members file
    // expects.
    if (keys.matches(self, own)) return true;
    error = "the members file lists no " + self + " with this server's static key fingerprint " +
            proto::toHex(proto::sha256(own)) + "; every other member would refuse its messages";
    return false;
}

// Hashes the full encoded key and compares the digest in constant time; an unlisted name fails
// before any hashing.
bool MemberKeys::matches(const std::string& name, const proto::EcPublic& key) const {
    const auto it = m_fingerprints.find(name);
    return it != m_fingerprints.end() &&
           proto::constantTimeEqual(proto::sha256(key), proto::ByteView(it->second));
}

} // namespace kw::server::cluster
