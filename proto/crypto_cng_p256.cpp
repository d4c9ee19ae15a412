// NIST P-256 (FIPS 186-4 D.1.2.3, SEC 2 2.4.2) over 32-bit limbs, for the CNG backend.
//
// Field elements live in Montgomery form (a * 2^256 mod p). Points use projective coordinates
// and the complete addition formula for a = -3 of Renes, Costello and Batina ("Complete addition
// formulas for prime order elliptic curves", 2015, Algorithm 4): it has no exceptional cases,
// so the Montgomery ladder below needs no branch on the point at infinity or on equal inputs,
// and no branch or table index depends on the scalar.
#include "crypto_cng_p256.h"

#include <cstdint>

namespace kw::proto::p256 {
namespace {

constexpr int kLimbs = 8;
using Fe = std::array<std::uint32_t, kLimbs>; // little-endian limbs

constexpr Fe kP = {0xffffffff, 0xffffffff, 0xffffffff, 0x00000000,
                   0x00000000, 0x00000000, 0x00000001, 0xffffffff};
constexpr Fe kN = {0xfc632551, 0xf3b9cac2, 0xa7179e84, 0xbce6faad,
                   0xffffffff, 0xffffffff, 0x00000000, 0xffffffff};
constexpr Fe kB = {0x27d2604b, 0x3bce3c3e, 0xcc53b0f6, 0x651d06b0,
                   0x769886bc, 0xb3ebbd55, 0xaa3a93e7, 0x5ac635d8};
constexpr Fe kGx = {0xd898c296, 0xf4a13945, 0x2deb33a0, 0x77037d81,
                    0x63a440f2, 0xf8bce6e5, 0xe12c4247, 0x6b17d1f2};
constexpr Fe kGy = {0x37bf51f5, 0xcbb64068, 0x6b315ece, 0x2bce3357,
                    0x7c0f9e16, 0x8ee7eb4a, 0xfe1a7f9b, 0x4fe342e2};

Fe fromBytes(const std::uint8_t* be) {
    Fe r{};
    for (int i = 0; i < kLimbs; ++i) {
        const std::uint8_t* w = be + 28 - 4 * i;
        r[i] = (std::uint32_t{w[0]} << 24) | (std::uint32_t{w[1]} << 16) |
               (std::uint32_t{w[2]} << 8) | std::uint32_t{w[3]};
    }
    return r;
}

void toBytes(const Fe& a, std::uint8_t* be) {
    for (int i = 0; i < kLimbs; ++i) {
        std::uint8_t* w = be + 28 - 4 * i;
        w[0] = static_cast<std::uint8_t>(a[i] >> 24);
        w[1] = static_cast<std::uint8_t>(a[i] >> 16);
        w[2] = static_cast<std::uint8_t>(a[i] >> 8);
        w[3] = static_cast<std::uint8_t>(a[i]);
    }
}

// r = a - b; returns the borrow (0 or 1).
std::uint32_t subRaw(Fe& r, const Fe& a, const Fe& b) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const std::uint64_t d = std::uint64_t{a[i]} - b[i] - borrow;
        r[i] = static_cast<std::uint32_t>(d);
        borrow = (d >> 63) & 1;
    }
    return static_cast<std::uint32_t>(borrow);
}

// r = a + (b & mask); returns the carry.
std::uint32_t addMasked(Fe& r, const Fe& a, const Fe& b, std::uint32_t mask) {
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const std::uint64_t s = std::uint64_t{a[i]} + (b[i] & mask) + carry;
        r[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    return static_cast<std::uint32_t>(carry);
}

bool lessThan(const Fe& a, const Fe& m) {
    Fe scratch{};
    return subRaw(scratch, a, m) != 0;
}

// a = b when mask is all ones, unchanged when zero.
void select(Fe& a, const Fe& b, std::uint32_t mask) {
    for (int i = 0; i < kLimbs; ++i)
        a[i] ^= (a[i] ^ b[i]) & mask;
}

void swap(Fe& a, Fe& b, std::uint32_t mask) {
    for (int i = 0; i < kLimbs; ++i) {
        const std::uint32_t t = (a[i] ^ b[i]) & mask;
        a[i] ^= t;
        b[i] ^= t;
    }
}

// ---- field arithmetic mod p, inputs and outputs below p ---------------------------------------

Fe add(const Fe& a, const Fe& b) {
    Fe sum{}, reduced{};
    const std::uint32_t carry = addMasked(sum, a, b, 0xffffffff);
    const std::uint32_t borrow = subRaw(reduced, sum, kP);
    // Take sum - p when the sum overflowed 2^256 or is at least p.
    select(sum, reduced, 0u - (carry | (borrow ^ 1)));
    return sum;
}

Fe sub(const Fe& a, const Fe& b) {
    Fe r{};
    const std::uint32_t borrow = subRaw(r, a, b);
    addMasked(r, r, kP, 0u - borrow);
    return r;
}

// Montgomery product a * b / 2^256 mod p (CIOS). -p^-1 mod 2^32 is 1 since p = -1 mod 2^32.
Fe mul(const Fe& a, const Fe& b) {
    std::uint32_t t[kLimbs + 2] = {};
    for (int i = 0; i < kLimbs; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < kLimbs; ++j) {
            const std::uint64_t v = std::uint64_t{t[j]} + std::uint64_t{a[j]} * b[i] + carry;
            t[j] = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        std::uint64_t v = std::uint64_t{t[kLimbs]} + carry;
        t[kLimbs] = static_cast<std::uint32_t>(v);
        t[kLimbs + 1] = static_cast<std::uint32_t>(v >> 32);

        const std::uint32_t m = t[0];
        carry = (std::uint64_t{t[0]} + std::uint64_t{m} * kP[0]) >> 32;
        for (int j = 1; j < kLimbs; ++j) {
            v = std::uint64_t{t[j]} + std::uint64_t{m} * kP[j] + carry;
            t[j - 1] = static_cast<std::uint32_t>(v);
            carry = v >> 32;
        }
        v = std::uint64_t{t[kLimbs]} + carry;
        t[kLimbs - 1] = static_cast<std::uint32_t>(v);
        t[kLimbs] = t[kLimbs + 1] + static_cast<std::uint32_t>(v >> 32);
    }
    Fe r{}, reduced{};
    for (int i = 0; i < kLimbs; ++i)
        r[i] = t[i];
    const std::uint32_t borrow = subRaw(reduced, r, kP);
    select(r, reduced, 0u - (t[kLimbs] | (borrow ^ 1))); // the result is below 2p
    return r;
}

struct Constants {
    Fe r2{};  // 2^512 mod p: converts into Montgomery form
    Fe one{}; // 2^256 mod p: 1 in Montgomery form
    Fe b{};
    Fe gx{}, gy{};
    Constants() {
        subRaw(one, Fe{}, kP); // 2^256 - p, and 2^256 mod p since p < 2^256 < 2p
        r2 = one;
        for (int i = 0; i < 256; ++i)
            r2 = add(r2, r2);
        b = mul(kB, r2);
        gx = mul(kGx, r2);
        gy = mul(kGy, r2);
    }
};

const Constants& constants() {
    static const Constants instance;
    return instance;
}

Fe toMont(const Fe& a) { return mul(a, constants().r2); }
Fe fromMont(const Fe& a) { return mul(a, Fe{1}); }

// a^(p-2) = a^-1 (Fermat). The exponent is public, so the branch on its bits leaks nothing.
Fe invert(const Fe& a) {
    Fe exponent{};
    subRaw(exponent, kP, Fe{2});
    Fe r = constants().one;
    for (int i = 255; i >= 0; --i) {
        r = mul(r, r);
        if ((exponent[i / 32] >> (i % 32)) & 1)
            r = mul(r, a);
    }
    return r;
}

bool isZero(const Fe& a) {
    std::uint32_t bits = 0;
    for (std::uint32_t limb : a)
        bits |= limb;
    return bits == 0;
}

// ---- points ------------------------------------------------------------------------------------

struct Point {
    Fe x{}, y{}, z{}; // projective: (X / Z, Y / Z); Z = 0 is the point at infinity
};

// Complete addition, a = -3 (RCB 2015, Algorithm 4), step for step.
Point pointAdd(const Point& p, const Point& q) {
    const Fe& b = constants().b;
    Fe t0 = mul(p.x, q.x), t1 = mul(p.y, q.y), t2 = mul(p.z, q.z);
    Fe t3 = add(p.x, p.y), t4 = add(q.x, q.y);
    t3 = mul(t3, t4);
    t4 = add(t0, t1);
    t3 = sub(t3, t4);
    t4 = add(p.y, p.z);
    Fe x3 = add(q.y, q.z);
    t4 = mul(t4, x3);
    x3 = add(t1, t2);
    t4 = sub(t4, x3);
    x3 = add(p.x, p.z);
    Fe y3 = add(q.x, q.z);
    x3 = mul(x3, y3);
    y3 = add(t0, t2);
    y3 = sub(x3, y3);
    Fe z3 = mul(b, t2);
    x3 = sub(y3, z3);
    z3 = add(x3, x3);
    x3 = add(x3, z3);
    z3 = sub(t1, x3);
    x3 = add(t1, x3);
    y3 = mul(b, y3);
    t1 = add(t2, t2);
    t2 = add(t1, t2);
    y3 = sub(y3, t2);
    y3 = sub(y3, t0);
    t1 = add(y3, y3);
    y3 = add(t1, y3);
    t1 = add(t0, t0);
    t0 = add(t1, t0);
    t0 = sub(t0, t2);
    t1 = mul(t4, y3);
    t2 = mul(t0, y3);
    y3 = mul(x3, z3);
    y3 = add(y3, t2);
    x3 = mul(x3, t3);
    x3 = sub(x3, t1);
    z3 = mul(t4, z3);
    t1 = mul(t3, t0);
    z3 = add(z3, t1);
    return {x3, y3, z3};
}

void pointSwap(Point& a, Point& b, std::uint32_t mask) {
    swap(a.x, b.x, mask);
    swap(a.y, b.y, mask);
    swap(a.z, b.z, mask);
}

// Montgomery ladder over all 256 bits: the same operations whatever the scalar is.
Point ladder(const Fe& scalar, const Point& base) {
    Point r0{Fe{}, constants().one, Fe{}}; // infinity (0 : 1 : 0)
    Point r1 = base;
    std::uint32_t previous = 0;
    for (int i = 255; i >= 0; --i) {
        const std::uint32_t bit = (scalar[i / 32] >> (i % 32)) & 1;
        pointSwap(r0, r1, 0u - (bit ^ previous));
        previous = bit;
        r1 = pointAdd(r0, r1);
        r0 = pointAdd(r0, r0);
    }
    pointSwap(r0, r1, 0u - previous);
    return r0;
}

bool onCurveMont(const Fe& x, const Fe& y) {
    const Fe x3 = mul(mul(x, x), x);
    const Fe threeX = add(add(x, x), x);
    const Fe rhs = add(sub(x3, threeX), constants().b);
    return mul(y, y) == rhs;
}

bool decode(const EcPublic& encoded, Point& out) {
    if (encoded[0] != 0x04)
        return false; // only uncompressed points; the encoding has no point at infinity
    const Fe x = fromBytes(encoded.data() + 1);
    const Fe y = fromBytes(encoded.data() + 33);
    if (!lessThan(x, kP) || !lessThan(y, kP))
        return false;
    out = {toMont(x), toMont(y), constants().one};
    return onCurveMont(out.x, out.y);
}

bool encode(const Point& p, EcPublic& out) {
    if (isZero(p.z))
        return false; // cannot happen for 1 <= d < n on a prime-order curve
    const Fe zInv = invert(p.z);
    out[0] = 0x04;
    toBytes(fromMont(mul(p.x, zInv)), out.data() + 1);
    toBytes(fromMont(mul(p.y, zInv)), out.data() + 33);
    return true;
}

} // namespace

bool isOnCurve(const EcPublic& point) {
    Point decoded;
    return decode(point, decoded);
}

bool isValidScalar(const EcPrivate& d) {
    const Fe scalar = fromBytes(d.data());
    return !isZero(scalar) && lessThan(scalar, kN);
}

bool multiply(const EcPrivate& d, const EcPublic& point, EcPublic& out) {
    Point base;
    if (!isValidScalar(d) || !decode(point, base))
        return false;
    Fe scalar = fromBytes(d.data());
    const bool ok = encode(ladder(scalar, base), out);
    secureWipe(scalar.data(), sizeof scalar);
    return ok;
}

bool multiplyBase(const EcPrivate& d, EcPublic& out) {
    if (!isValidScalar(d))
        return false;
    const Point base{constants().gx, constants().gy, constants().one};
    Fe scalar = fromBytes(d.data());
    const bool ok = encode(ladder(scalar, base), out);
    secureWipe(scalar.data(), sizeof scalar);
    return ok;
}

} // namespace kw::proto::p256
