// The answer queue of a connection: answers leave in request order whatever order they come
// in, the one being written survives everything that drops the rest, and a place that was
// dropped can never take a later answer.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ReplyQueue.h"

namespace {

using Queue = ReplyQueue<std::shared_ptr<std::string>>;

std::shared_ptr<std::string> Text(const char *text) { return std::make_shared<std::string>(text); }

TEST(ReplyQueue, AnswersLeaveInRequestOrderWhateverOrderTheyComeIn) {
    Queue queue;
    const auto first = queue.Take();
    queue.Push(Text("second"));
    const auto third = queue.Take();
    EXPECT_EQ(queue.NextToWrite(), nullptr) << "the first answer is not there yet";
    queue.Fill(third, Text("third"));
    EXPECT_EQ(queue.NextToWrite(), nullptr);
    queue.Fill(first, Text("first"));
    for (const char *expected : {"first", "second", "third"}) {
        auto *next = queue.NextToWrite();
        ASSERT_NE(next, nullptr) << expected;
        EXPECT_EQ(**next, expected);
        EXPECT_EQ(queue.NextToWrite(), nullptr) << "one write at a time";
        queue.Written();
    }
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(ReplyQueue, ClearKeepsTheAnswerBeingWrittenAndDropsTheRest) {
    Queue queue;
    queue.Push(Text("being written"));
    const auto owed = queue.Take();
    queue.Push(Text("waiting"));
    std::shared_ptr<std::string> *const front = queue.NextToWrite();
    ASSERT_NE(front, nullptr);
    const std::weak_ptr<std::string> kept = *front;
    const std::string *const writing = front->get();
    queue.Clear();
    // The write still reads the answer where it lies.
    EXPECT_FALSE(kept.expired());
    EXPECT_EQ(*writing, "being written");
    EXPECT_FALSE(queue.IsEmpty());
    queue.Written();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(kept.expired());
    // A card answer for a dropped place finds none, not even a newer one.
    const auto newer = queue.Take();
    EXPECT_NE(newer, owed);
    queue.Fill(owed, Text("late"));
    EXPECT_EQ(queue.NextToWrite(), nullptr);
}

TEST(ReplyQueue, ClearWithNothingBeingWrittenDropsEverything) {
    Queue queue;
    queue.Push(Text("a"));
    queue.Take();
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.NextToWrite(), nullptr);
}

TEST(ReplyQueue, IsFullAtTheLimitCountingPlacesStillOwed) {
    Queue queue;
    for (std::size_t i = 0; i + 1 < Queue::kLimit; ++i) queue.Take();
    EXPECT_FALSE(queue.IsFull());
    queue.Push(Text("last"));
    EXPECT_TRUE(queue.IsFull());
}

}  // namespace
