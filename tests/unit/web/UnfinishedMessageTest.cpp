#include <gtest/gtest.h>

#include "UnfinishedMessage.h"

// The limit holds for all connections together; a refused piece holds nothing, and a message
// that is done or dropped gives its bytes back.
TEST(UnfinishedMessage, OneLimitForAllConnections) {
    const std::size_t before = UnfinishedMessage::Total();
    const std::size_t room = UnfinishedMessage::kLimit - before;
    {
        UnfinishedMessage first;
        UnfinishedMessage second;
        ASSERT_TRUE(first.Hold(room / 2));
        EXPECT_FALSE(second.Hold(room - room / 2 + 1));
        EXPECT_TRUE(second.Hold(room - room / 2));
        EXPECT_EQ(UnfinishedMessage::Total(), UnfinishedMessage::kLimit);
        EXPECT_FALSE(second.Hold(1));
        first.Finish();
        EXPECT_EQ(UnfinishedMessage::Total(), before + room - room / 2);
        EXPECT_TRUE(first.Hold(1));
    }
    EXPECT_EQ(UnfinishedMessage::Total(), before);
}
