/*
 * Checks Message and TagMessage. A Message keeps its tags twice: once in a list in the order
 * added, and once in a by-name lookup that toString follows. The tests check the readable form's
 * id padding, sorting by name and elision of unprintable data. They also cover how duplicate names
 * are stored, and that the pair form stores the caller's own tag object.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Message.h"
#include "TagMessage.h"
#include "TestSupport.h"

namespace {

TEST(MessageTest, NewMessageIsIdZeroWithoutTags) {
    Message m;
    EXPECT_EQ(m.getMessageId(), 0);
    EXPECT_TRUE(m.getTags().empty());
    EXPECT_TRUE(m.getTagList().empty());
    // The id is written with at least two digits, and "<E>" closes the message even when it has no
    // tags.
    EXPECT_EQ(m.toString(), "00<E>");
}

// toString sorts tags by name, so "id" comes before "rn" although "rn" was added first. The ids
// show the padding: 1 becomes "01", while 123 and -5 are written as they are.
TEST(MessageTest, ReadableFormListsTagsByNameNotByInsertion) {
    struct Case {
        int id;
        std::string expected;
    };
    const Case cases[] = {{1, "01<id=3>ABC<rn=2>...<E>"}, {5, "05<id=3>ABC<rn=2>...<E>"},
                          {90, "90<id=3>ABC<rn=2>...<E>"}, {123, "123<id=3>ABC<rn=2>...<E>"},
                          {-5, "-5<id=3>ABC<rn=2>...<E>"}};
    for (const Case &c : cases) {
        Message m;
        m.setMessageId(c.id);
        m.addTag("rn", Hex("0102"));
        m.addTag("id", std::string("ABC"));
        EXPECT_EQ(m.toString(), c.expected) << c.id;
        ASSERT_EQ(m.getTagList().size(), 2u);
        // The tag list keeps insertion order, unlike the readable form.
        EXPECT_EQ(m.getTagList().front()->getTag(), "rn") << "the wire order is the order added";
    }
}

// Data is shown only when every byte is in 0x20..0x7E. Otherwise, and also when the data is empty,
// the form shows the length followed by "...".
TEST(MessageTest, TagReadableForms) {
    struct Case {
        std::string name;
        Buffer data;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", {}, "<ls=0>..."},
        {"printable", Bytes(" ~az09"), "<ls=6> ~az09"},
        {"line feed", Bytes("a\nb"), "<ls=3>..."},
        {"0x7F", Hex("417F"), "<ls=2>..."},
        {"above 0x7F", Hex("41C3A9"), "<ls=3>..."},
        {"below 0x20", Hex("1F41"), "<ls=2>..."},
    };
    for (const Case &c : cases) {
        TagMessage tag;
        tag.setTag("ls");
        tag.setData(c.data);
        EXPECT_EQ(tag.toString(), c.expected) << c.name;
    }
    TagMessage pairs;
    pairs.setTag("id");
    pairs.getValues()["b"] = "2";
    pairs.getValues()["a"] = "1";
    pairs.setData(Bytes("x"));
    // Values follow the name in key order, so "a" comes before "b" although "b" was set first.
    EXPECT_EQ(pairs.toString(), "<id=1,a=1,b=2>x");
}

TEST(MessageTest, EmptyTextAndEmptyBufferGiveEmptyData) {
    Message m;
    m.addTag("a", std::string());
    m.addTag("b", Buffer());
    // An empty string and an empty Buffer both store empty data.
    for (const auto &tag : m.getTagList()) {
        EXPECT_TRUE(tag->getData().empty());
    }
    EXPECT_EQ(m.toString(), "00<a=0>...<b=0>...<E>");
}

// Two tags with the same name are both kept. The lookup returns the one added first, and the
// readable form lists equal names in the order added.
TEST(MessageTest, EqualNamesKeepBothAndLookupFindsTheFirst) {
    Message m;
    m.addTag("ls", std::string("first"));
    m.addTag("rc", std::string("OK"));
    m.addTag("ls", std::string("second"));
    ASSERT_EQ(m.getTagList().size(), 3u);
    EXPECT_EQ(m.getTags().count("ls"), 2u);
    EXPECT_EQ(m.getTags().find("ls")->second->getData(), Bytes("first"));
    EXPECT_EQ(m.getTagList().back()->getData(), Bytes("second"));
    EXPECT_EQ(m.toString(), "00<ls=5>first<ls=6>second<rc=2>OK<E>");
}

// The pair form stores the caller's shared object, so later changes to it show through both the
// lookup and the list.
TEST(MessageTest, PairFormSharesTheTagObject) {
    Message m;
    auto tag = std::make_shared<TagMessage>();
    tag->setTag("own");
    m.addTag(std::make_pair(std::string("key"), tag));
    tag->getData() = Bytes("late");
    tag->getValues()["k"] = "v";
    EXPECT_EQ(m.getTags().find("key")->second->getData(), Bytes("late"));
    EXPECT_EQ(m.getTagList().front()->getValues().at("k"), "v");
    // The lookup key comes from the pair, while the tag keeps its own name.
    EXPECT_EQ(m.getTags().find("key")->second->getTag(), "own") << "the pair's name is not written into the tag";
}

}  // namespace
