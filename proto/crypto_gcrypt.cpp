// P-256 on Windows through libgcrypt: key generation, public-key derivation, ECDH and the check
// that a peer's point lies on the curve.
//
// CNG cannot carry this alone: wine 8 leaves BCryptSecretAgreement and BCryptDeriveKey as stubs,
// imports points without checking them, and no CNG call derives a public key from d alone. So
// the curve runs in libgcrypt everywhere on Windows, and the path we test under wine is the
// path that ships. libgcrypt is LGPL: it is linked as a DLL (libgcrypt-20.dll with
// libgpg-error-0.dll) that the build copies next to kwDllNode.dll.
//
// Secret scalars live only in libgcrypt's secure memory: libgcrypt multiplies in constant time
// when the scalar is a secure MPI (mpi_is_secure in its ec.c), and it wipes secure memory on
// release. Our own buffers that held a secret are wiped before they go.
#include "crypto.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstring>

namespace kw::proto {
namespace {

constexpr std::size_t kCoord = 32; // P-256 field element and scalar size
constexpr char kCurve[] = "NIST P-256";

// libgcrypt logs through stderr by default. Its Windows entropy gatherer prints "NOTE: you
// should run 'diskperf -y'" under wine, which would land in the console client's exact output,
// and nothing it logs here is anything a user of this library could act on.
void quietLog(void*, int, const char*, va_list) {}

// Once per process, thread-safely (a function-local static). An application that initialised
// libgcrypt itself keeps its own settings.
bool initialised() {
    static const bool ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
        // Before gcry_check_version: that call starts the RNG and its entropy gatherer.
        gcry_set_log_handler(quietLog, nullptr);
        if (gcry_check_version(GCRYPT_VERSION) == nullptr)
            return false; // an older DLL than the headers we were built with
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        // A full pool would end the process inside libgcrypt ("out of core in secure memory"),
        // so the pool grows when many nodes of one process agree at once.
        gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, 32768u);
        gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

class Mpi {
public:
    Mpi() = default;
    explicit Mpi(gcry_mpi_t m) : m_mpi(m) {}
    ~Mpi() { gcry_mpi_release(m_mpi); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    gcry_mpi_t get() const { return m_mpi; }
    gcry_mpi_t* put() { return &m_mpi; }

private:
    gcry_mpi_t m_mpi = nullptr;
};

class Point {
public:
    explicit Point(gcry_mpi_point_t p = gcry_mpi_point_new(0)) : m_point(p) {}
    ~Point() { gcry_mpi_point_release(m_point); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
    gcry_mpi_point_t get() const { return m_point; }

private:
    gcry_mpi_point_t m_point;
};

class Curve {
public:
    Curve() {
        if (!initialised() || gcry_mpi_ec_new(&m_ctx, nullptr, kCurve) != 0) m_ctx = nullptr;
    }
    ~Curve() { gcry_ctx_release(m_ctx); }
    Curve(const Curve&) = delete;
    Curve& operator=(const Curve&) = delete;
    bool ok() const { return m_ctx != nullptr; }
    gcry_ctx_t get() const { return m_ctx; }
    // A copy of the curve parameter "p", "n" or the base point "g".
    gcry_mpi_t parameter(const char* name) const { return gcry_mpi_ec_get_mpi(name, m_ctx, 1); }
    gcry_mpi_point_t base() const { return gcry_mpi_ec_get_point("g", m_ctx, 1); }

private:
    gcry_ctx_t m_ctx = nullptr;
};

// A big-endian number read into a secure MPI. The bytes pass through a secure buffer, so
// libgcrypt allocates the MPI in secure memory from the start (gcry_mpi_scan keeps the
// secureness of its input); the flag makes that explicit.
bool secretMpi(const EcPrivate& scalar, Mpi& out) {
    auto* buffer = static_cast<unsigned char*>(gcry_malloc_secure(kCoord));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, scalar.data(), kCoord);
    const bool ok = gcry_mpi_scan(out.put(), GCRYMPI_FMT_USG, buffer, kCoord, nullptr) == 0;
    gcry_free(buffer); // libgcrypt wipes secure memory when it frees it
    if (!ok) return false;
    gcry_mpi_set_flag(out.get(), GCRYMPI_FLAG_SECURE);
    return true;
}

bool publicMpi(const std::uint8_t* bytes, Mpi& out) {
    return gcry_mpi_scan(out.put(), GCRYMPI_FMT_USG, bytes, kCoord, nullptr) == 0;
}

// value as exactly 32 big-endian bytes, zero-padded on the left.
bool writeCoord(gcry_mpi_t value, std::uint8_t* out) {
    std::size_t written = 0;
    std::uint8_t buffer[kCoord];
    if (gcry_mpi_print(GCRYMPI_FMT_USG, buffer, sizeof buffer, &written, value) != 0 ||
        written > kCoord) {
        secureWipe(buffer, sizeof buffer);
        return false;
    }
    std::memset(out, 0, kCoord - written);
    std::memcpy(out + (kCoord - written), buffer, written);
    secureWipe(buffer, sizeof buffer);
    return true;
}

// 1 <= d < n (SEC 1 section 3.2.1).
bool validScalar(const Curve& curve, gcry_mpi_t d) {
    Mpi n(curve.parameter("n"));
    return n.get() != nullptr && gcry_mpi_cmp_ui(d, 0) > 0 && gcry_mpi_cmp(d, n.get()) < 0;
}

// The peer's point, accepted only as an uncompressed SEC1 point with both coordinates below p
// that satisfies the curve equation (SEC 1 section 3.2.2.1). With cofactor 1 every such point
// has order n, so no small-subgroup point gets through (invalid-curve attacks need one).
bool peerPoint(const Curve& curve, const EcPublic& encoded, Point& out) {
    if (encoded[0] != 0x04) return false;
    Mpi x, y, p(curve.parameter("p"));
    if (p.get() == nullptr || !publicMpi(encoded.data() + 1, x) ||
        !publicMpi(encoded.data() + 1 + kCoord, y) || gcry_mpi_cmp(x.get(), p.get()) >= 0 ||
        gcry_mpi_cmp(y.get(), p.get()) >= 0)
        return false;
    Mpi one(gcry_mpi_set_ui(nullptr, 1));
    gcry_mpi_point_set(out.get(), x.get(), y.get(), one.get());
    return gcry_mpi_ec_curve_point(out.get(), curve.get()) == 1;
}

// d * base in affine coordinates; false for the point at infinity. The coordinates are secure
// MPIs: for ECDH the X coordinate is the shared secret.
bool multiply(const Curve& curve, gcry_mpi_t d, gcry_mpi_point_t base, std::uint8_t* x,
              std::uint8_t* y) {
    Point product;
    gcry_mpi_ec_mul(product.get(), d, base, curve.get());
    Mpi px(gcry_mpi_snew(0)), py(gcry_mpi_snew(0));
    if (gcry_mpi_ec_get_affine(px.get(), py.get(), product.get(), curve.get()) != 0) return false;
    return writeCoord(px.get(), x) && (y == nullptr || writeCoord(py.get(), y));
}

} // namespace

bool ecDerivePublic(EcKeyPair& pair) {
    Curve curve;
    Mpi d;
    if (!curve.ok() || !secretMpi(pair.priv, d) || !validScalar(curve, d.get())) return false;
    Point g(curve.base());
    EcPublic pub{};
    pub[0] = 0x04;
    if (!multiply(curve, d.get(), g.get(), pub.data() + 1, pub.data() + 1 + kCoord)) return false;
    pair.pub = pub;
    return true;
}

bool ecGenerate(EcKeyPair& out) {
    // A uniform scalar by rejection from the system RNG: a 32-byte draw is at or above n
    // with probability below 2^-32, so the loop ends at the first try in practice.
    for (int tries = 0; tries < 8; ++tries) {
        if (!randomBytes(out.priv)) break;
        if (ecDerivePublic(out)) return true;
    }
    secureWipe(out.priv.data(), out.priv.size());
    return false;
}

bool ecdh(const EcKeyPair& own, const EcPublic& peer, Digest& shared) {
    Curve curve;
    Mpi d;
    Point q;
    if (!curve.ok() || !peerPoint(curve, peer, q) || !secretMpi(own.priv, d) ||
        !validScalar(curve, d.get()))
        return false;
    if (!multiply(curve, d.get(), q.get(), shared.data(), nullptr)) {
        secureWipe(shared.data(), shared.size());
        return false;
    }
    return true;
}

} // namespace kw::proto
