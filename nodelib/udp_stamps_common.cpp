/*
 * Converts a stamp by its age alone, reading no clock, so callers must take realNow and steadyNow
 * together.
 */
#include "nodelib/udp_stamps.h"

namespace kw::node {

TimePoint stampToSteady(std::chrono::nanoseconds stamp, std::chrono::nanoseconds realNow,
                        TimePoint steadyNow) {
    const auto age = realNow - stamp;
    // Ages of exactly zero and one second still pass; an age of 3 ms yields steadyNow minus 3 ms.
    if (age < std::chrono::nanoseconds::zero() || age > std::chrono::seconds(1)) return steadyNow;
    return steadyNow - std::chrono::duration_cast<Duration>(age);
}

} // namespace kw::node
