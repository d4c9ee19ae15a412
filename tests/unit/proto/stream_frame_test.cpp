// The stream's frames: whatever the reads cut them into, the frames that come out, and the
// lengths that end the stream.
#include "proto/stream_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kw::proto;

// One input stream and what the reader must make of it. invalid says whether a refused length ends
// the stream; the frames completed before that length still count.
struct FrameCase {
    const char* name;
    Bytes stream;
    std::vector<std::size_t> frames; // the sizes that come out, in order
    bool invalid;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// The result of appendFrame is dropped, so a size of zero or above kMaxFrame would add no frame
// here.
Bytes framesOf(std::initializer_list<std::size_t> sizes) {
    Bytes out;
    for (std::size_t n : sizes) appendFrame(Bytes(n, 0xab), out);
    return out;
}

Bytes with(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, TheSameWhateverTheReads) {
    const FrameCase& c = GetParam();
    // Reads of one byte cut the two-byte header in half. size() + 1 hands over the whole stream at
    // once and stays above zero, since a piece of zero would never shorten rest.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1401}, c.stream.size() + 1}) {
        FrameReader reader;
        std::vector<std::size_t> got;
        bool invalid = false;
        ByteView rest(c.stream);
        while (!rest.empty() && !invalid) {
            ByteView chunk = rest.first(std::min(piece, rest.size()));
            rest = rest.subspan(chunk.size());
            // One read can hold several frames, so the same chunk goes back to next until it
            // reports something other than a frame.
            for (;;) {
                const auto result = reader.next(chunk);
                if (result == FrameReader::Result::Invalid) invalid = true;
                if (result != FrameReader::Result::Frame) break;
                got.push_back(reader.frame().size());
                EXPECT_FALSE(reader.partial());
            }
        }
        EXPECT_EQ(got, c.frames) << "reads of " << piece;
        EXPECT_EQ(invalid, c.invalid) << "reads of " << piece;
    }
}

// 0x0579 is 1401, one above the largest frame, and the record's first two bytes read as 0x1603,
// which is 5635. Half a header is merely unfinished, hence not invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    ::testing::Values(
        FrameCase{"one", framesOf({89}), {89}, false},
        FrameCase{"several", framesOf({1, 1400, 174, 32}), {1, 1400, 174, 32}, false},
        FrameCase{"a frame and half a header", with(framesOf({24}), {0x00}), {24}, false},
        FrameCase{"length zero", with(framesOf({24}), {0x00, 0x00, 0x01}), {24}, true},
        FrameCase{"length 1401", Bytes{0x05, 0x79, 0x00}, {}, true},
        FrameCase{"a TLS record", Bytes{0x16, 0x03, 0x01, 0x00, 0x05}, {}, true}));

TEST(Frames, AppendRefusesWhatNoSenderMaySend) {
    Bytes out;
    EXPECT_FALSE(appendFrame(Bytes{}, out));
    EXPECT_FALSE(appendFrame(Bytes(kMaxFrame + 1, 0), out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(appendFrame(Bytes(kMaxFrame, 0), out));
    EXPECT_EQ(out.size(), kFrameHeader + kMaxFrame);
    EXPECT_EQ(out[0], 0x05);
    EXPECT_EQ(out[1], 0x78);
}

} // namespace
