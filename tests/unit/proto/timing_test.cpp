// Log lines write the protocol's timers with secondsText: the words stay those of a person.
#include "proto/timing.h"

#include <gtest/gtest.h>

namespace kw::proto::timing {
namespace {

TEST(Timing, SecondsTextWritesWholeAndPartSeconds) {
    const struct {
        std::chrono::duration<double> d;
        const char* text;
    } cases[] = {
        {kHalfOpenLifetime, "10 s"},  {kSessionSilence, "15 s"}, {kIdleTimeout, "30 s"},
        {kIntroFirstResend, "0.2 s"}, {1500ms, "1.5 s"},         {0ms, "0 s"},
        {250us, "0.00025 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(secondsText(c.d), c.text);
}

} // namespace
} // namespace kw::proto::timing
