/*
 * Tests CircularBuffer, a fixed-capacity ring whose appends drop the oldest elements on overflow,
 * and AudioBuffer, which cuts float deliveries into 512-sample blocks and holds the remainder.
 * Helpers build inclusive ranges and drain a ring with one pop of its whole count. The cases cover
 * pops that are empty or too large, capacity checks at construction, appends that fit, overflow or
 * exceed the capacity, popping into a reused vector, and 200 rounds compared with a std::deque
 * model.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <numeric>
#include <vector>

#include "audio_processing/AudioBuffer.h"
#include "audio_processing/CircularBuffer.h"

using audrel::AudioBuffer;
using audrel::CircularBuffer;

namespace {

// Inclusive on both ends: range(1, 3) is {1, 2, 3}, and last = first - 1 gives an empty vector.
std::vector<int> range(int first, int last) {
    std::vector<int> v(last - first + 1);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<float> rangef(int first, int last) {
    std::vector<float> v(last - first + 1);
    std::iota(v.begin(), v.end(), static_cast<float>(first));
    return v;
}

// value() throws if the pop is refused, which fails the calling test.
std::vector<int> drain(CircularBuffer<int>& buffer) { return buffer.pop(buffer.count()).value(); }

}  // namespace

TEST(CircularBuffer, PopOnEmptyYieldsNothingAndSingleAppendOnFullDropsTheOldest) {
    CircularBuffer<int> buffer(3);
    EXPECT_FALSE(buffer.pop().has_value());
    // Appending four values into capacity 3 drops the first.
    for (int i = 1; i <= 4; ++i) buffer.append(i);
    EXPECT_TRUE(buffer.isFull());
    EXPECT_EQ(drain(buffer), (std::vector<int>{2, 3, 4}));
}

// A ring without room would divide by zero on its first append; it is refused when made instead.
TEST(CircularBuffer, CapacityBelowOneIsRefusedAtConstruction) {
    // Zero, minus one and the most negative int64 must each throw, with the capacity printed in
    // the message.
    for (const std::int64_t capacity : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        try {
            CircularBuffer<int> buffer(capacity);
            ADD_FAILURE() << "capacity " << capacity << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "CircularBuffer capacity must be at least 1, not " + std::to_string(capacity));
        }
    }
    CircularBuffer<int> smallest(1);
    smallest.append(1);
    const auto more = range(2, 3);
    // Appending two values into capacity 1 keeps only the newest, 3.
    smallest.append(std::span<const int>(more));
    EXPECT_EQ(drain(smallest), std::vector<int>{3});
}

TEST(CircularBuffer, PopOfMoreThanHeldYieldsNothingAndKeepsTheContents) {
    CircularBuffer<int> buffer(8);
    auto v = range(1, 3);
    buffer.append(std::span<const int>(v));
    // A count above the three held, or a negative count, gives nullopt and removes nothing; a
    // count of zero gives an empty vector.
    EXPECT_FALSE(buffer.pop(4).has_value());
    EXPECT_FALSE(buffer.pop(-1).has_value());
    EXPECT_EQ(buffer.pop(0), std::vector<int>{});
    EXPECT_EQ(buffer.pop(), 1);
    EXPECT_EQ(drain(buffer), (std::vector<int>{2, 3}));
}

struct AppendCase {
    const char* name;
    std::vector<int> held;
    std::vector<int> added;
    std::vector<int> expected;
};

class CircularBufferAppend : public testing::TestWithParam<AppendCase> {};

TEST_P(CircularBufferAppend, KeepsTheNewestElementsInOrder) {
    const auto& c = GetParam();
    CircularBuffer<int> buffer(8);
    buffer.append(std::span<const int>(c.held));
    buffer.append(std::span<const int>(c.added));
    EXPECT_EQ(drain(buffer), c.expected);
}

// With capacity 8, "overflows" holds 1–6 and adds 7–10, so the two oldest are dropped, leaving
// 3–10. "longerThanCapacity" keeps only the last eight of 11–30, which are 23–30.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircularBufferAppend,
    testing::Values(AppendCase{"empty", range(1, 6), {}, range(1, 6)},
                    AppendCase{"fits", range(1, 3), range(4, 6), range(1, 6)},
                    AppendCase{"overflows", range(1, 6), range(7, 10), range(3, 10)},
                    AppendCase{"longerThanCapacity", range(1, 6), range(11, 30), range(23, 30)},
                    AppendCase{"exactlyCapacity", range(1, 6), range(11, 18), range(11, 18)}),
    [](const auto& info) { return info.param.name; });

TEST(CircularBuffer, PopIntoAReusedArrayReplacesItsContentsOrLeavesItAlone) {
    CircularBuffer<int> buffer(4);
    const std::vector<int> values{1, 2, 3, 4, 5, 6};
    buffer.append(std::span<const int>(values));
    std::vector<int> out{9, 9, 9, 9, 9};
    // Six values in capacity 4 leave 3–6. Popping three replaces all five old elements of out with
    // 3, 4, 5.
    ASSERT_TRUE(buffer.pop(3, out));
    EXPECT_EQ(out, (std::vector<int>{3, 4, 5}));
    // Only one element is left, so pop(2) fails and out is untouched.
    EXPECT_FALSE(buffer.pop(2, out));
    EXPECT_EQ(out, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(buffer.count(), 1);
}

TEST(CircularBuffer, MatchesAPlainQueueModelAcrossWrapAround) {
    // Odd sizes against a small capacity force every split of the ring's two ranges.
    CircularBuffer<int> buffer(7);
    std::deque<int> model;
    int next = 0;
    for (int round = 0; round < 200; ++round) {
        // n cycles through 0, 5, 10, 4, 9, 3 and so on, some above capacity 7, so an append may
        // fit, wrap or overwrite everything.
        const int n = (round * 5) % 11;
        std::vector<int> chunk = range(next, next + n - 1);
        next += n;
        buffer.append(std::span<const int>(chunk));
        for (int v : chunk) model.push_back(v);
        while (model.size() > 7) model.pop_front();
        // take cycles through 0, 3, 1, 4, 2, sometimes more than the model holds.
        const int take = (round * 3) % 5;
        auto popped = buffer.pop(take);
        if (take > static_cast<int>(model.size())) {
            EXPECT_FALSE(popped.has_value());
        } else {
            ASSERT_TRUE(popped.has_value());
            EXPECT_EQ(*popped, std::vector<int>(model.begin(), model.begin() + take));
            model.erase(model.begin(), model.begin() + take);
        }
        // ASSERT stops the test at the first round whose count differs from the model.
        ASSERT_EQ(buffer.count(), static_cast<std::int64_t>(model.size()));
    }
}

TEST(AudioBuffer, CutsBlocksAndHoldsTheRemainderForTheNextDelivery) {
    AudioBuffer buffer;
    auto first = rangef(1, 1000);
    // 1000 samples give one 512-sample block, and the other 488 are held.
    auto blocks = buffer.addAndGetAllSamples(first);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], rangef(1, 512));

    auto second = rangef(1001, 1100);
    blocks = buffer.addAndGetAllSamples(second);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], rangef(513, 1024));  // the 488 held, then the first 24 new
    // 76 held now: 436 more complete the next block.
    EXPECT_FALSE(buffer.getSamples().has_value());
    auto third = rangef(1101, 1536);
    // 76 held plus 436 new make exactly 512, so there is one block and nothing held.
    blocks = buffer.addAndGetAllSamples(third);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], rangef(1025, 1536));
}

TEST(AudioBuffer, ABacklogLongerThanTheRingKeepsTheNewest8192Samples) {
    AudioBuffer buffer;
    auto samples = rangef(1, 10000);
    // 10000 samples exceed the 8192-sample ring, so the oldest 1808 are dropped, leaving 8192 /
    // 512 = 16 blocks covering 1809–10000.
    auto blocks = buffer.addAndGetAllSamples(samples);
    ASSERT_EQ(blocks.size(), 16u);
    EXPECT_EQ(blocks.front().front(), 1809.0f);
    EXPECT_EQ(blocks.back().back(), 10000.0f);
    // 8192 is a multiple of 512, so no partial block remains.
    EXPECT_FALSE(buffer.getSamples().has_value());
}

TEST(AudioBuffer, EmptyDeliveryYieldsNoBlocksAndEveryBlockHas512Samples) {
    AudioBuffer buffer;
    EXPECT_TRUE(buffer.addAndGetAllSamples({}).empty());
    // The running totals 1, 512, 1025, 5121 and 5562 cross block boundaries at different offsets;
    // every block emitted must still have exactly 512 samples.
    for (std::size_t n : {1u, 511u, 513u, 4096u, 441u}) {
        std::vector<float> samples(n, 0.5f);
        for (const auto& block : buffer.addAndGetAllSamples(samples)) EXPECT_EQ(block.size(), 512u);
    }
}
