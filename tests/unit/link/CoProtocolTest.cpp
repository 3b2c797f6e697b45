/*
 * Tests CoProtocol's frame writer and reader and its socket send and receive. A frame is a
 * two-character message id, then per tag "<name=length", optional ",key=value" pairs and ">", then
 * exactly length data bytes, with "<E>" at the end. Because the data is counted, it may hold "<E>"
 * or zero bytes. The socket tests run a CoProtocol on one end of a loopback connection and drive
 * the other end directly. They check that a receive collects bytes until the marker and drops what
 * follows, and that it ends with a logged error on close, reset, an oversized buffer, a time limit
 * or a stop flag.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "CoProtocol.h"
#include "LogCapture.h"
#include "Message.h"
#include "TestSupport.h"
#include "opensslerror.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// ---- writer ----

TEST(CoProtocolFrameTest, ToBufferWritesTwoDigitIdsAndRefusesOthers) {
    struct Case {
        int id;
        std::string expected;  // empty: refused
    };
    // Ids that print as two characters pass, -1 among them as "-1"; 100 and -10 print three
    // characters and are refused.
    const Case cases[] = {{0, "00<E>"}, {7, "07<E>"}, {90, "90<E>"}, {99, "99<E>"}, {-1, "-1<E>"},
                          {100, ""},    {-10, ""},    {123, ""}};
    for (const Case &c : cases) {
        auto m = std::make_shared<Message>();
        m->setMessageId(c.id);
        if (c.expected.empty()) {
            try {
                CoProtocol::ToBuffer(m);
                ADD_FAILURE() << c.id << " was written";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "ToBuffer messageId length not equal 2") << c.id;
            }
        } else {
            EXPECT_EQ(CoProtocol::ToBuffer(m), Bytes(c.expected)) << c.id;
        }
    }
}

TEST(CoProtocolFrameTest, ToBufferFollowsTheTagListAndWritesPairs) {
    auto m = std::make_shared<Message>();
    m->setMessageId(1);
    m->addTag("rn", std::string("xy"));
    m->addTag("id", std::string("abc"));
    auto tag = std::make_shared<TagMessage>();
    tag->setTag("se");
    tag->getValues()["mode"] = "2";
    tag->getValues()["a"] = "1";
    tag->setData(Hex("3C453E00"));
    m->addTag(std::make_pair(std::string("se"), tag));
    const Buffer frame = CoProtocol::ToBuffer(m);
    // Pairs come out sorted by key, a before mode, and each length counts its tag's data: 2 for
    // "xy", 4 for the last data.
    Buffer expected = Bytes("01<rn=2>xy<id=3>abc<se=4,a=1,mode=2>");
    const Buffer tail = Hex("3C453E00");
    expected.insert(expected.end(), tail.begin(), tail.end());
    const Buffer end = Bytes("<E>");
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(frame, expected);

    // And it reads back, data holding the end marker and a zero byte included.
    const MessagePtr back = CoProtocol::ParseMessage(frame);
    EXPECT_EQ(back->getMessageId(), 1);
    ASSERT_EQ(back->getTagList().size(), 3u);
    EXPECT_EQ(back->getTagList().back()->getData(), tail);
    EXPECT_EQ(back->getTagList().back()->getValues().at("mode"), "2");
}

// ---- reader ----

struct Tag {
    std::string name;
    std::string data;
    std::vector<std::pair<std::string, std::string>> pairs;
};

struct ParseCase {
    std::string frame;
    int id;
    std::vector<Tag> tags;  // in the order of the tag list
    std::string error;      // expected runtime_error text; "*" any runtime_error
};

TEST(CoProtocolFrameTest, ParseMessageTable) {
    // Marks rows where any runtime_error will do, for data cut short.
    const std::string cut = "*";
    // The rows pin these rules: a repeated key keeps its last value and pairs come out sorted.
    // Leading zeros in a length are fine, and bytes after the marker are ignored. A frame cut
    // before the marker or inside a tag header still yields what came before, a bare "90" gives id
    // 0, and a cut inside declared data throws. Error positions are byte offsets: in
    // "01<id=3>abcX", offset 11 is the X where '<' was due.
    const ParseCase cases[] = {
        {"01<id=3>abc<rn=2>xy<E>", 1, {{"id", "abc", {}}, {"rn", "xy", {}}}, ""},
        {"01<id=3><E><E>", 1, {{"id", "<E>", {}}}, ""},
        {"01<id=1>><E>", 1, {{"id", ">", {}}}, ""},
        {"01<id=0><rn=1>x<E>", 1, {{"id", "", {}}, {"rn", "x", {}}}, ""},
        {"01<id=3,k=v,k=w>abc<E>", 1, {{"id", "abc", {{"k", "w"}}}}, ""},
        {"01<id=3,b=2,a=1>abc<E>", 1, {{"id", "abc", {{"a", "1"}, {"b", "2"}}}}, ""},
        {"01<id=003>abc<E>", 1, {{"id", "abc", {}}}, ""},
        {"90<E>", 90, {}, ""},
        {"90<E>trailing bytes", 90, {}, ""},
        {"90<E>-1<", 90, {}, ""},
        {"90", 0, {}, ""},
        {"", 0, {}, ""},
        {"90<E", 90, {}, ""},
        {"01<id=3>abc", 1, {{"id", "abc", {}}}, ""},
        {"01<id=0>", 1, {{"id", "", {}}}, ""},
        {"01<id=3>abc<rn", 1, {{"id", "abc", {}}}, ""},
        {"01<id=3>abc<rn=", 1, {{"id", "abc", {}}, {"rn", "", {}}}, ""},
        {"07<ls=2>ab<ls=1>c<E>", 7, {{"ls", "ab", {}}, {"ls", "c", {}}}, ""},
        {"1<E>", 0, {}, "ParseMessage message length not equal 2."},
        {"123<E>", 0, {}, "ParseMessage message length not equal 2."},
        {"<E>", 0, {}, "ParseMessage message length not equal 2."},
        {"01<id>x<E>", 0, {}, "ParseMessage eof error."},
        {"01<>", 0, {}, "ParseMessage eof error."},
        {"01<id=3>abcX", 0, {}, "ParseMessage error near 11 position."},
        {"-1<E>", 0, {}, "ParseMessage error near 0 position."},
        {"01<i-d=1>x<E>", 0, {}, "ParseMessage error near 4 position."},
        {"01<id=1x>x<E>", 0, {}, "ParseMessage error near 7 position."},
        {"01<id=1,k-=v>x<E>", 0, {}, "ParseMessage error near 9 position."},
        {"01<id=1,k=v-w>x<E>", 0, {}, "ParseMessage error near 11 position."},
        {"01<id=1,k>x<E>", 0, {}, "ParseMessage error near 9 position."},
        {"01 <E>", 0, {}, "ParseMessage error near 2 position."},
        {"01<id=9>abc", 0, {}, cut},
        {"01<id=3>", 0, {}, cut},
        {"01<id=3,k=v>ab", 0, {}, cut},
        {"01<id=4>abc", 0, {}, cut},
    };
    for (const ParseCase &c : cases) {
        const Buffer frame = Bytes(c.frame);
        if (!c.error.empty()) {
            try {
                CoProtocol::ParseMessage(frame);
                ADD_FAILURE() << c.frame << " was accepted";
            } catch (const std::runtime_error &e) {
                if (c.error != cut) {
                    EXPECT_EQ(e.what(), c.error) << c.frame;
                }
            }
            // Error rows end here; the code below checks accepted frames.
            continue;
        }
        MessagePtr m;
        ASSERT_NO_THROW(m = CoProtocol::ParseMessage(frame)) << c.frame;
        EXPECT_EQ(m->getMessageId(), c.id) << c.frame;
        ASSERT_EQ(m->getTagList().size(), c.tags.size()) << c.frame;
        // Tags are compared in list order, since a name may appear more than once, as "ls" does.
        auto tag = m->getTagList().begin();
        for (const Tag &expected : c.tags) {
            EXPECT_EQ((*tag)->getTag(), expected.name) << c.frame;
            EXPECT_EQ((*tag)->getData(), Bytes(expected.data)) << c.frame;
            std::vector<std::pair<std::string, std::string>> pairs((*tag)->getValues().begin(),
                                                                   (*tag)->getValues().end());
            EXPECT_EQ(pairs, expected.pairs) << c.frame;
            ++tag;
        }
    }
}

TEST(CoProtocolFrameTest, LengthConversionErrorsAreTheLibrarys) {
    // An empty or oversized length surfaces as the standard conversion exceptions, which are
    // logic_errors, not the runtime_errors of the other refusals.
    EXPECT_THROW(CoProtocol::ParseMessage(Bytes("01<id=>x<E>")), std::invalid_argument);
    EXPECT_THROW(CoProtocol::ParseMessage(Bytes("01<id=,k=v>x<E>")), std::invalid_argument);
    EXPECT_THROW(CoProtocol::ParseMessage(Bytes("01<id=18446744073709551616>x<E>")), std::out_of_range);
}

TEST(CoProtocolFrameTest, HugeDeclaredLengthIsRefusedBeforeAnyStorageIsSized) {
    // Sizing the data first would throw std::length_error or std::bad_alloc instead.
    try {
        // 18446744073709551615 is the largest 64-bit value; it must be refused as a runtime_error
        // before storage of that size is requested.
        CoProtocol::ParseMessage(Bytes("01<id=18446744073709551615>x"));
        ADD_FAILURE() << "accepted";
    } catch (const std::length_error &) {
        ADD_FAILURE() << "storage was sized";
    } catch (const std::bad_alloc &) {
        ADD_FAILURE() << "storage was sized";
    } catch (const std::runtime_error &) {
    }
}

// ---- over a loopback socket ----

// A connected pair on 127.0.0.1: the client side for a CoProtocol, the peer side for the test.
class LoopbackPair {
public:
    // Connecting before accepting works because the listening socket completes the connection on
    // its own. Port 0 lets the system pick a free port, and the acceptor closes when the
    // constructor ends while both connected sockets stay open.
    LoopbackPair() : client(clientIo), peer(peerIo) {
        tcp::acceptor acceptor(peerIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        // Small writes from the peer leave at once rather than being held back to combine, which
        // the multi-segment test relies on.
        peer.set_option(tcp::no_delay(true));
    }

    void PeerSend(const Buffer &data) { asio::write(peer, asio::buffer(data)); }
    void PeerSend(const std::string &text) { PeerSend(Bytes(text)); }
    Buffer PeerRead(std::size_t n) {
        Buffer data(n);
        asio::read(peer, asio::buffer(data));
        return data;
    }

    // The contexts are declared before the sockets because members are built in declaration order
    // and each socket needs its context.
    asio::io_context clientIo;
    asio::io_context peerIo;
    tcp::socket client;
    tcp::socket peer;
};

// 24 bytes, the key length des-ede3 uses.
const Buffer TEST_KEY = Bytes("123456789012345678901234");

// Runs fn, expecting a std::runtime_error; returns its text.
std::string ErrorOf(const std::function<void()> &fn) {
    // Any other exception type passes through and fails the calling test.
    try {
        fn();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(CoProtocolSocketTest, MessageNinetyTravelsAsElevenKnownBytes) {
    LoopbackPair pair;
    CoProtocol protocol(pair.clientIo, pair.client);
    auto m = std::make_shared<Message>();
    m->setMessageId(90);
    protocol.SendEncMessage(TEST_KEY, m);
    // Computed with the openssl tool: des-ede3 (ECB), PKCS#7, key "123456789012345678901234".
    Buffer expected = Hex("DEEDEF1CDDF269F6");
    const Buffer end = Bytes("<E>");
    expected.insert(expected.end(), end.begin(), end.end());
    // One 8-byte ciphertext block followed by the 3-byte marker sent in clear.
    EXPECT_EQ(pair.PeerRead(11), expected);
}

TEST(CoProtocolSocketTest, ReplyInSeveralSegmentsIsCollectedUntilTheMarker) {
    LoopbackPair pair;
    CoProtocol protocol(pair.clientIo, pair.client);
    Buffer frame = Hex("DEEDEF1CDDF269F6");
    frame.push_back('<');
    // The frame arrives in four writes with the marker split across them, so the receive must keep
    // reading until the whole "<E>" has come.
    std::thread peer([&] {
        pair.PeerSend(Buffer(frame.begin(), frame.begin() + 3));
        pair.PeerSend(Buffer(frame.begin() + 3, frame.end()));
        pair.PeerSend("E");
        pair.PeerSend(">");
    });
    const MessagePtr m = protocol.RecvEncMessage(TEST_KEY);
    peer.join();
    EXPECT_EQ(m->getMessageId(), 90);
    EXPECT_TRUE(m->getTagList().empty());
}

TEST(CoProtocolSocketTest, BytesAfterTheMarkerAreDropped) {
    LoopbackPair pair;
    CoProtocol protocol(pair.clientIo, pair.client);
    pair.PeerSend("abc<E>xyz");
    // "xyz" is discarded rather than kept for the next receive.
    EXPECT_EQ(protocol.RecvBuffer(), Bytes("abc"));
    // The peer sends the next frame only after the first receive has returned.
    protocol.SendBuffer(Bytes("go"));
    pair.PeerRead(2);
    pair.PeerSend("def<E>");
    EXPECT_EQ(protocol.RecvBuffer(), Bytes("def"));
}

TEST(CoProtocolSocketTest, FailedReceivesAreLoggedAndRaised) {
    struct Case {
        std::string name;
        std::function<void(LoopbackPair &)> peer;
        std::string text;
    };
    const Case cases[] = {
        {"end of file", [](LoopbackPair &p) { p.peer.close(); }, "End of file"},
        {"reset",
         [](LoopbackPair &p) {
             // Linger on with a zero timeout makes close send a reset instead of a normal end of
             // stream.
             p.peer.set_option(asio::socket_base::linger(true, 0));
             p.peer.close();
         },
         "Connection reset by peer"},
        {"over the cap", [](LoopbackPair &p) { p.PeerSend(Buffer(CoProtocol::MAX_RECEIVE + 1, 'A')); },
         "Element not found"},
    };
    for (const Case &c : cases) {
        LogCapture log(0);
        LoopbackPair pair;
        CoProtocol protocol(pair.clientIo, pair.client);
        // The peer acts on its own thread because its action, such as writing past the cap, may
        // block until the client reads.
        std::thread peer([&] { c.peer(pair); });
        EXPECT_EQ(ErrorOf([&] { protocol.RecvBuffer(); }), c.text) << c.name;
        peer.join();
        // Each failure is logged as a warning, with its text after "read until error:", before it
        // is raised.
        EXPECT_TRUE(HasLine(log, "warning", "read until error:" + c.text)) << c.name << "\n" << log.Text();
    }
}

TEST(CoProtocolSocketTest, JustTheMarkerIsAnEmptyCiphertext) {
    LoopbackPair pair;
    CoProtocol protocol(pair.clientIo, pair.client);
    pair.PeerSend("<E>");
    // With nothing before the marker there is no ciphertext, and the decryption failure surfaces
    // as openssl_error.
    EXPECT_THROW(protocol.RecvEncBuffer(TEST_KEY), openssl_error);
}

// Silence and a trickle that never brings the marker both end at the limit, which counts from
// the start of the receive however many bytes arrive meanwhile.
TEST(CoProtocolSocketTest, ReceiveEndsAtItsLimitAndClosesTheSocket) {
    const auto limit = std::chrono::milliseconds(600);
    for (bool trickle : {false, true}) {
        LogCapture log(0);
        LoopbackPair pair;
        CoProtocol protocol(pair.clientIo, pair.client, limit);
        std::atomic<bool> over{false};
        std::thread peer([&] {
            boost::system::error_code ec;
            // Writes one byte every 50 ms until the receive has ended or a write fails after the
            // client closed; with trickle false it sends nothing.
            while (trickle && !over && !ec) {
                asio::write(pair.peer, asio::buffer("x", 1), ec);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string text = ErrorOf([&] { protocol.RecvBuffer(); });
        const auto took = std::chrono::steady_clock::now() - start;
        // Ends the trickle loop so the join returns.
        over = true;
        peer.join();
        EXPECT_EQ(text, "Operation canceled") << trickle;
        EXPECT_GE(took, limit) << trickle;
        // The receive must not end before the limit, and must end within 5 s after it, which
        // leaves room for a slow machine.
        EXPECT_LT(took, limit + std::chrono::seconds(5)) << trickle;
        // The time limit closes the client socket, which is why the later send throws
        // system_error.
        EXPECT_FALSE(pair.client.is_open()) << trickle;
        EXPECT_TRUE(HasLine(log, "warning", "read until error:Operation canceled")) << trickle;
        EXPECT_THROW(protocol.SendBuffer(Bytes("late")), boost::system::system_error);
    }
}

TEST(CoProtocolSocketTest, StopFlagEndsAWaitingReceiveEarly) {
    LoopbackPair pair;
    std::atomic<bool> stop{false};
    // The limit is 60 s, so ending within 30 s shows that the stop flag ended the receive, not the
    // time limit.
    CoProtocol protocol(pair.clientIo, pair.client, std::chrono::seconds(60), &stop);
    std::thread stopper([&] {
        // The peer sees the client's request, then the stop comes while the client waits.
        pair.PeerRead(1);
        stop = true;
    });
    protocol.SendBuffer(Bytes("?"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { protocol.RecvBuffer(); }), "Operation canceled");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The stop also closes the client socket.
    EXPECT_FALSE(pair.client.is_open());
}

}  // namespace
