// The log's writer: lines leave in order, a stalled reader never holds up the caller, and what
// could not wait is counted and reported.
#include "server/log_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kw::server {
namespace {

using namespace std::chrono_literals;

// A sink whose first write stalls until released, as a terminal or pipe that stops reading.
struct StalledSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::string written;
    bool entered = false, released = false;

    void write(std::string_view text) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
        written += text;
    }
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST(LogQueue, AStalledReaderCostsDroppedLinesNeverAWait) {
    StalledSink sink;
    const auto when = std::chrono::system_clock::now();
    LogQueue queue([&](std::string_view text) { sink.write(text); }, /*journal=*/true, 4);
    ASSERT_TRUE(queue.push(LogLevel::Info, "first", when));
    ASSERT_TRUE(sink.waitEntered()) << "the writer never wrote";
    // The writer is stuck on "first": four lines fit, the next two are dropped at once.
    const struct {
        const char* text;
        bool queued;
    } cases[] = {{"second", true}, {"third", true},  {"fourth", true},
                 {"fifth", true},  {"sixth", false}, {"seventh", false}};
    for (const auto& c : cases) EXPECT_EQ(queue.push(LogLevel::Info, c.text, when), c.queued);
    EXPECT_EQ(queue.dropped(), 2u);
    sink.release();
    queue.flush();
    EXPECT_EQ(sink.written,
              "<6>first\n"
              "<4>2 log lines were dropped: the log's reader fell behind\n"
              "<6>second\n<6>third\n<6>fourth\n<6>fifth\n");
    // After the drops, lines are taken again.
    EXPECT_TRUE(queue.push(LogLevel::Error, "eighth", when));
    queue.flush();
    EXPECT_TRUE(sink.written.ends_with("<3>eighth\n")) << sink.written;
}

} // namespace
} // namespace kw::server
