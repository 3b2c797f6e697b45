#include <gtest/gtest.h>

#include "UnfinishedMessage.h"

namespace {

constexpr std::size_t kOwn = UnfinishedMessage::kOwnBytes;

}  // namespace

// The limit holds for all connections together and counts what a buffer costs; a refused step
// holds nothing more, and a message that is done or dropped gives its share back.
TEST(UnfinishedMessage, OneLimitForAllConnections) {
    const std::size_t before = UnfinishedMessage::Total();
    const std::size_t room = UnfinishedMessage::kLimit - before;
    {
        UnfinishedMessage first;
        UnfinishedMessage second;
        ASSERT_TRUE(first.Hold(kOwn + 1, room / 2));
        EXPECT_EQ(UnfinishedMessage::Total(), before + room / 2);
        EXPECT_TRUE(first.Hold(kOwn + 2, room / 2));
        EXPECT_FALSE(second.Hold(kOwn + 1, room - room / 2 + 1));
        EXPECT_EQ(UnfinishedMessage::Total(), before + room / 2);
        EXPECT_TRUE(second.Hold(kOwn + 1, room - room / 2));
        EXPECT_EQ(UnfinishedMessage::Total(), UnfinishedMessage::kLimit);
        EXPECT_FALSE(second.Hold(2 * kOwn, room - room / 2 + 1));
        first.Finish();
        EXPECT_EQ(UnfinishedMessage::Total(), before + room - room / 2);
        EXPECT_TRUE(first.Hold(kOwn + 1, kOwn + 1));
    }
    EXPECT_EQ(UnfinishedMessage::Total(), before);
}

// An ordinary page's message never fails, however full the limit is, whatever its buffer's
// spare room.
TEST(UnfinishedMessage, SmallMessagesAreTheConnectionsOwn) {
    const std::size_t before = UnfinishedMessage::Total();
    UnfinishedMessage large;
    ASSERT_TRUE(large.Hold(kOwn + 1, UnfinishedMessage::kLimit - before));
    UnfinishedMessage small;
    EXPECT_TRUE(small.Hold(kOwn, 2 * kOwn));
    EXPECT_FALSE(small.Hold(kOwn + 1, 2 * kOwn));
    large.Finish();
    EXPECT_EQ(UnfinishedMessage::Total(), before);
}
