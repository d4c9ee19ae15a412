// Cost of the cryptography on the ping's and the login's paths, each beside a baseline that
// this same run measures: the one-shot AES-GCM calls beside the keyed cipher that the transport
// uses, and OpenSSL's EVP_PKEY route for ECDH beside the backend's ecdh().
//
//   crypto_bench [rounds]     (default 20000 for the cipher, a tenth of it for the curve)
//
// Each figure is the median over 9 batches of microseconds per operation.
#include "proto/crypto.h"
#include "proto/handshake.h"
#include "proto/packet.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace kw::proto;

double perOp(int rounds, const std::function<bool()>& op) {
    std::vector<double> batches;
    for (int b = 0; b < 9; ++b) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            if (!op()) {
                std::fprintf(stderr, "crypto_bench: an operation failed\n");
                std::exit(1);
            }
        }
        auto t1 = std::chrono::steady_clock::now();
        batches.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

void row(const char* name, double value, const char* baseName, double base) {
    std::printf("%-34s %10.2f   %-30s %10.2f   %6.2f\n", name, value, baseName, base,
                base > 0 ? value / base : 0.0);
}

// ECDH as OpenSSL's high-level interface does it: both keys imported from their raw forms
// (which decodes and checks the peer's point), an explicit public-key check, then derive.
// The baseline that ecdh() is measured against.
EVP_PKEY* importKey(const EcPrivate* priv, const EcPublic& pub) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* d = priv ? BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr) : nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    BN_clear_free(d);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

bool evpEcdh(const EcKeyPair& own, const EcPublic& peer, Digest& shared) {
    EVP_PKEY* mine = importKey(&own.priv, own.pub);
    EVP_PKEY* theirs = importKey(nullptr, peer);
    bool ok = mine && theirs;
    if (ok) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, theirs, nullptr);
        ok = check && EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
    }
    if (ok) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
        std::size_t len = shared.size();
        ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
             EVP_PKEY_derive_set_peer_ex(ctx, theirs, 1) == 1 &&
             EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
    const int curveRounds = std::max(10, rounds / 10);

    AeadKey key{};
    randomBytes(key);
    const Bytes ad(kDataHeaderSize, 0x04), plain(48, 0x5a); // a ping's header and payload
    AeadCipher sealer(key), opener(key);
    Bytes sealed;
    aesGcmSeal(key, 1, ad, plain, sealed);
    std::uint64_t counter = 0;
    Bytes out;

    std::printf("%-34s %10s   %-30s %10s   %6s\n", "operation (us per op, median)", "now",
                "baseline, same run", "base", "ratio");
    const double keyedSeal = perOp(rounds, [&] {
        out.clear();
        return sealer.seal(++counter, ad, plain, out);
    });
    const double oneShotSeal = perOp(rounds, [&] {
        out.clear();
        return aesGcmSeal(key, ++counter, ad, plain, out);
    });
    row("AES-GCM seal, keyed cipher", keyedSeal, "one-shot aesGcmSeal", oneShotSeal);
    const double keyedOpen = perOp(rounds, [&] { return opener.open(1, ad, sealed, out); });
    const double oneShotOpen = perOp(rounds, [&] { return aesGcmOpen(key, 1, ad, sealed, out); });
    row("AES-GCM open, keyed cipher", keyedOpen, "one-shot aesGcmOpen", oneShotOpen);

    Transport a(key, key, 7), b(key, key, 7);
    Bytes datagram, payload;
    const double transport = perOp(rounds, [&] {
        // b's replay window only moves forward, so a's counter always leads.
        return a.seal(plain, datagram) && b.open(datagram, payload);
    });
    row("Transport seal + open", transport, "one-shot seal + open", oneShotSeal + oneShotOpen);

    const Digest chainKey{};
    const Bytes ikm(65, 0x11);
    const double hmac = perOp(rounds, [&] { return hmacSha256(chainKey, ikm)[0] != 0xff; });
    const double hmacOneShot = perOp(rounds, [&] {
        unsigned char md[32];
        unsigned int len = 0;
        return HMAC(EVP_sha256(), chainKey.data(), static_cast<int>(chainKey.size()), ikm.data(),
                    ikm.size(), md, &len) != nullptr;
    });
    row("hmacSha256()", hmac, "OpenSSL HMAC() one-shot", hmacOneShot);

    EcKeyPair own, peer;
    ecGenerate(own);
    ecGenerate(peer);
    Digest shared{};
    const double fast = perOp(curveRounds, [&] { return ecdh(own, peer.pub, shared); });
    const double evp = perOp(curveRounds, [&] { return evpEcdh(own, peer.pub, shared); });
    row("ecdh()", fast, "EVP_PKEY import + derive", evp);
    const double gen = perOp(curveRounds, [&] {
        EcKeyPair k;
        return ecGenerate(k);
    });
    row("ecGenerate()", gen, "ecdh()", fast);

    EcKeyPair serverStatic;
    ecGenerate(serverStatic);
    ServerHandshakeInitiator node;
    Bytes init;
    node.start(11, init);
    const auto info = parseServerInit(init);
    if (!info) return 1;
    const double respond = perOp(curveRounds, [&] {
        Bytes response;
        return respondServerInit(serverStatic, *info, 12, response).has_value();
    });
    // A response is a key generation and two agreements: the ratio says what is left besides.
    row("respondServerInit()", respond, "ecGenerate() + 2 x ecdh()", gen + 2 * fast);
    return 0;
}
