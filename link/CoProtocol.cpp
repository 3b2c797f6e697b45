/*
 * Turns a Message into the text frame "NN<tag=len,key=value>data...<E>", encrypts it with
 * triple-DES ECB and padding under the caller's key, and sends it followed by the clear end
 * marker. Receiving reads up to that marker, decrypts, and parses the frame back with a byte-level
 * state machine. Sends block on the socket. Receives start an asynchronous read and let
 * RunUntilDone drive the borrowed context on the calling thread, with the timeout and stop flag.
 * One way runs ToBuffer, SendEncBuffer, SendBuffer; the other RecvBuffer, RecvEncBuffer,
 * ParseMessage.
 */
#include "CoProtocol.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/throw_exception.hpp>

#include "LogManager.h"
#include "RunUntilDone.h"
#include "TripleDES.h"

namespace asio = boost::asio;

namespace {

const char *const TOBUFFER_ID_ERROR = "ToBuffer messageId length not equal 2";
const char *const PARSE_ID_ERROR = "ParseMessage message length not equal 2.";
const char *const PARSE_EOF_ERROR = "ParseMessage eof error.";
const char *const PARSE_LENGTH_ERROR = "ParseMessage tag length exceeds the frame.";
constexpr std::size_t ID_DIGITS = 2;

// Positions count from the start of the decrypted frame.
[[noreturn]] void ParseErrorNear(std::size_t position) {
    throw std::runtime_error("ParseMessage error near " + std::to_string(static_cast<int>(position)) + " position.");
}

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }
bool IsLetterOrDigit(uint8_t b) { return IsDigit(b) || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// A fresh TripleDES per call, so no cipher state carries from one frame to the next.
Buffer Crypt(const Buffer &key, const Buffer &data, bool encrypt) {
    TripleDES des;
    des.setKey(key);
    des.SetMode(SymmetricAlgorithm::MODE_ECB);
    des.setPadding(true);
    return encrypt ? des.Encrypt(data) : des.Decrypt(data);
}

}  // namespace

// Out-of-class definitions of the constexpr members for pre-C++17 odr-use.
constexpr std::chrono::seconds CoProtocol::DEFAULT_TIMEOUT;
constexpr std::size_t CoProtocol::MAX_RECEIVE;

CoProtocol::CoProtocol(asio::io_context &ioContext, asio::ip::tcp::socket &socket, std::chrono::nanoseconds timeout,
                       const std::atomic<bool> *stop)
    : ioContext_(ioContext), socket_(socket), timeout_(timeout), stop_(stop) {
    LOG_TRACE_FUNCTION();
}

void CoProtocol::SendEncMessage(const Buffer &key, MessagePtr message) { SendEncBuffer(key, ToBuffer(message)); }

MessagePtr CoProtocol::RecvEncMessage(const Buffer &key) { return ParseMessage(RecvEncBuffer(key)); }

// The marker goes after encryption, in clear, so RecvBuffer can find the frame's end without the
// key.
void CoProtocol::SendEncBuffer(const Buffer &key, const Buffer &data) {
    Buffer frame = Crypt(key, data, true);
    frame.insert(frame.end(), endMark_.begin(), endMark_.end());
    SendBuffer(frame);
}

Buffer CoProtocol::RecvEncBuffer(const Buffer &key) { return Crypt(key, RecvBuffer(), false); }

void CoProtocol::SendBuffer(const Buffer &data) {
    boost::system::error_code ec;
    const std::size_t sent = asio::write(socket_, asio::buffer(data), ec);
    if (ec) {
        boost::throw_exception(boost::system::system_error(ec, "send"));
    }
    LOG_DEBUG << "socket send:" << sent;
}

// The handler only writes these locals, which are read after RunUntilDone returns; done tells it
// when the read has finished.
Buffer CoProtocol::RecvBuffer() {
    std::string received;
    boost::system::error_code result;
    std::size_t length = 0;
    bool done = false;
    // The MAX_RECEIVE cap on dynamic_buffer makes Asio end the read with an error once that many
    // bytes arrive without the marker, instead of growing received.
    asio::async_read_until(socket_, asio::dynamic_buffer(received, MAX_RECEIVE), endMark_,
                           [&](const boost::system::error_code &ec, std::size_t n) {
                               result = ec;
                               length = n;
                               done = true;
                           });
    RunUntilDone(ioContext_, socket_, done, timeout_, stop_);
    if (result) {
        const std::string text = result.message();
        LOG_WARNING << "read until error:" << text;
        throw std::runtime_error(text);
    }
    // n counts up to and including the marker, so subtracting its three bytes leaves the frame;
    // bytes read past the marker are dropped with the string.
    return Buffer(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(length - endMark_.size()));
}

Buffer CoProtocol::ToBuffer(const MessagePtr &message) {
    LOG_TRACE_FUNCTION();
    char id[16];
    // Ids print with at least two digits: 7 gives "07", while 100 gives "100" and is refused
    // below.
    std::snprintf(id, sizeof id, "%02d", message->getMessageId());
    const std::string idText = id;
    if (idText.size() != ID_DIGITS) {
        throw std::runtime_error(TOBUFFER_ID_ERROR);
    }
    Buffer out(idText.begin(), idText.end());
    auto append = [&out](const std::string &text) { out.insert(out.end(), text.begin(), text.end()); };
    for (const TagMessagePtr &tag : message->getTagList()) {
        // The declared length is the data size; the raw data bytes follow unescaped, and the
        // parser relies on this length to skip them.
        append("<" + tag->getTag() + "=" + std::to_string(tag->getData().size()));
        for (const auto &pair : tag->getValues()) {
            append("," + pair.first + "=" + pair.second);
        }
        append(">");
        out.insert(out.end(), tag->getData().begin(), tag->getData().end());
    }
    append("<E>");
    return out;
}

// Example: "07<N=3,k=v>abc<E>" reads id 7, opens tag N, takes length 3, stores k=v, copies "abc"
// as data, then "<E>" ends parsing.
MessagePtr CoProtocol::ParseMessage(const Buffer &frame) {
    LOG_TRACE_FUNCTION();
    enum class State { Id, Name, Length, Key, Value, Data, AfterData, End };
    State state = State::Id;
    auto message = std::make_shared<Message>();
    TagMessagePtr tag;
    std::string text;
    std::string key;
    unsigned long long length = 0;

    std::size_t pos = 0;
    // A frame that ends before "<E>" returns the message parsed so far without error; an empty
    // frame gives an empty message.
    while (pos < frame.size() && state != State::End) {
        const uint8_t b = frame[pos];
        switch (state) {
        case State::Id:
            if (IsDigit(b)) {
                text.push_back(static_cast<char>(b));
            } else if (b == '<') {
                if (text.size() != ID_DIGITS) throw std::runtime_error(PARSE_ID_ERROR);
                // Exactly two digits were checked, so stoi cannot fail here.
                message->setMessageId(std::stoi(text));
                text.clear();
                state = State::Name;
            } else {
                ParseErrorNear(pos);
            }
            break;
        case State::Name:
            if (IsLetterOrDigit(b)) {
                text.push_back(static_cast<char>(b));
            } else if (b == '=') {
                // The tag joins the message before its length and data are read; a later error
                // still throws and discards the whole message.
                tag = std::make_shared<TagMessage>();
                tag->setTag(text);
                message->addTag(std::make_pair(text, tag));
                text.clear();
                state = State::Length;
            } else if (b == '>') {
                if (text != "E") throw std::runtime_error(PARSE_EOF_ERROR);
                state = State::End;
            } else {
                ParseErrorNear(pos);
            }
            break;
        case State::Length:
            if (IsDigit(b)) {
                text.push_back(static_cast<char>(b));
            } else if (b == ',' || b == '>') {
                // An empty length text, as in "<N=,", makes stoull throw std::invalid_argument,
                // and a number too big throws std::out_of_range. Since pos < frame.size(), the
                // subtraction below cannot wrap.
                length = std::stoull(text);
                // Checked before any storage is sized: a peer's length alone must not
                // make the service allocate.
                if (length > frame.size() - pos - 1) throw std::runtime_error(PARSE_LENGTH_ERROR);
                tag->getData().resize(static_cast<std::size_t>(length));
                text.clear();
                state = b == ',' ? State::Key : State::Data;
            } else {
                ParseErrorNear(pos);
            }
            break;
        case State::Key:
            if (IsLetterOrDigit(b)) {
                text.push_back(static_cast<char>(b));
            } else if (b == '=') {
                key = text;
                text.clear();
                state = State::Value;
            } else {
                ParseErrorNear(pos);
            }
            break;
        case State::Value:
            if (IsLetterOrDigit(b)) {
                text.push_back(static_cast<char>(b));
            } else if (b == ',' || b == '>') {
                // A repeated key overwrites the earlier value.
                tag->getValues()[key] = text;
                text.clear();
                state = b == ',' ? State::Key : State::Data;
            } else {
                ParseErrorNear(pos);
            }
            break;
        case State::Data:
            // Checked again because key=value pairs read since the first check have used up part
            // of the frame.
            if (length > frame.size() - pos) throw std::runtime_error(PARSE_LENGTH_ERROR);
            state = State::AfterData;
            if (length > 0) {
                std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::size_t>(length),
                            tag->getData().begin());
                pos += static_cast<std::size_t>(length);
            }
            // continue skips the ++pos below because pos already stands on the byte after the
            // data, which AfterData must see. With length 0, pos has not moved and that same byte
            // is checked.
            continue;
        case State::AfterData:
            if (b == '<') {
                state = State::Name;
            } else {
                ParseErrorNear(pos);
            }
            break;
        case State::End:
            break;
        }
        ++pos;
    }
    return message;
}
