// P-256 arithmetic for the CNG backend, for what CNG cannot do everywhere:
// - the curve equation check of peer points (wine imports any point unchecked);
// - scalar multiplication, because wine 8 leaves BCryptSecretAgreement and BCryptDeriveKey as
//   stubs (STATUS_NOT_IMPLEMENTED) and no CNG call derives a public key from d alone.
// Windows itself does the agreement in CNG; this code is the fallback.
#pragma once

#include "crypto.h"

namespace kw::proto::p256 {

// True for an uncompressed SEC1 point (0x04 || X || Y) with X, Y < p on y^2 = x^3 - 3x + b.
bool isOnCurve(const EcPublic& point);
// 1 <= d < n.
bool isValidScalar(const EcPrivate& d);
// out = d * point, in constant time in d. False for an invalid scalar or a point off the curve.
bool multiply(const EcPrivate& d, const EcPublic& point, EcPublic& out);
// out = d * G.
bool multiplyBase(const EcPrivate& d, EcPublic& out);

} // namespace kw::proto::p256
