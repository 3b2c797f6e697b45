/*
 * Builds each health-card command as a short APDU (CLA, INS, P1, P2, then optional Lc with data
 * and optional Le) and passes it to Send, which reaches the card through the applet's weak card
 * pointer. The helpers in the anonymous namespace check lengths and assemble bytes before anything
 * is transmitted, so a bad argument throws without touching the card. Send strips the status word,
 * so the read and authentication methods return only data. PIN commands take the secret path so
 * that their data stay out of the log.
 */
#include "HcJavaApplet.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <winscard.h>

#include "LogManager.h"
#include "PcscException.h"
#include "PcscJavaCard.h"
#include "SmartCardException.h"
#include "SmartCardSW.h"

namespace {

// Every PIN goes to the card as one 8-byte block: shorter PINs are padded and longer ones
// rejected.
constexpr size_t kPinBlockSize = 8;
// The card needs this long to settle after its PIN has been switched off.
constexpr auto kDisablePinPause = std::chrono::seconds(3);

uint8_t Byte(int value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// Commands whose Lc is a constant: data of another length would make the card read a command
// that says something else than what was sent.
void RequireLength(const Buffer &data, size_t length) {
    if (data.size() != length) {
        throw std::invalid_argument("command data must be " + std::to_string(length) + " bytes");
    }
}

// Lc is a single byte, so 255 data bytes is the most that a command built here can carry.
uint8_t ComputedLc(size_t length) {
    if (length > 0xFF) {
        throw std::invalid_argument("command data too long");
    }
    return static_cast<uint8_t>(length);
}

Buffer Command(std::initializer_list<uint8_t> header, const Buffer &data) {
    Buffer command(header);
    command.insert(command.end(), data.begin(), data.end());
    return command;
}

// The PIN's characters are copied as bytes and the rest stays zero: "1234" gives 31 32 33 34 00 00
// 00 00, and an empty PIN gives eight zero bytes.
Buffer PinBlock(const std::string &pin) {
    if (pin.size() > kPinBlockSize) {
        throw std::invalid_argument("PIN longer than 8 characters");
    }
    Buffer block(kPinBlockSize, 0);
    std::copy(pin.begin(), pin.end(), block.begin());
    return block;
}

}  // namespace

HcJavaApplet::HcJavaApplet(std::shared_ptr<PcscJavaCard> card) : JavaApplet(card) {
    LOG_TRACE_FUNCTION();
}

Buffer HcJavaApplet::Send(const Buffer &command, bool secret) {
    // The applet holds the card weakly, so each command first checks that the card object still
    // exists.
    const std::shared_ptr<PcscJavaCard> card = card_.lock();
    if (!card) {
        throw PcscException(PcscException::ToCode(SCARD_E_INVALID_HANDLE), "card gone.");
    }
    Buffer response = secret ? card->TransmitSecret(command) : card->Transmit(command);
    if (!SmartCardSW::CheckErrorCode(response)) {
        SmartCardException::Throw(response);
    }
    // The last two bytes are the status word; what remains is the response data.
    response.resize(response.size() - 2);
    return response;
}

Buffer HcJavaApplet::ReadRecord(int p1, int le, int p2, int d) {
    LOG_TRACE_FUNCTION();
    // Lc 0x02 announces the two data bytes 00 and d; the final byte is Le.
    return Send({0x00, 0xCA, Byte(p1), Byte(p2), 0x02, 0x00, Byte(d), Byte(le)});
}

Buffer HcJavaApplet::ReadElement(int p2, int le, int, int d) {
    LOG_TRACE_FUNCTION();
    return Send({0x00, 0xCA, 0x00, Byte(p2), 0x02, 0x00, Byte(d), Byte(le)});
}

void HcJavaApplet::WriteRecord(int p1, const Buffer data, int p2, int d) {
    LOG_TRACE_FUNCTION();
    // The two extra bytes are the 00 and d placed before the data, so data may be at most 253
    // bytes.
    const uint8_t lc = ComputedLc(data.size() + 2);
    Send(Command({0x00, 0xDA, Byte(p1), Byte(p2), lc, 0x00, Byte(d)}, data));
}

Buffer HcJavaApplet::ReadEncRecord(int p1, const Buffer data, int le, int p2) {
    LOG_TRACE_FUNCTION();
    RequireLength(data, 8);
    Buffer command = Command({0x04, 0xCA, Byte(p1), Byte(p2), 0x08}, data);
    command.push_back(Byte(le));
    return Send(command);
}

Buffer HcJavaApplet::ReadEncElement(int p2, const Buffer data, int le, int) {
    LOG_TRACE_FUNCTION();
    RequireLength(data, 8);
    Buffer command = Command({0x04, 0xCA, 0x00, Byte(p2), 0x08}, data);
    command.push_back(Byte(le));
    return Send(command);
}

void HcJavaApplet::WriteEncRecord(int p1, const Buffer data, int p2) {
    LOG_TRACE_FUNCTION();
    Buffer command = Command({0x04, 0xDA, Byte(p1), Byte(p2), ComputedLc(data.size())}, data);
    command.push_back(0x00);
    Send(command);
}

void HcJavaApplet::WriteEncElement(int p2, const Buffer data, int) {
    LOG_TRACE_FUNCTION();
    Buffer command = Command({0x04, 0xDA, 0x00, Byte(p2), ComputedLc(data.size())}, data);
    command.push_back(0x00);
    Send(command);
}

Buffer HcJavaApplet::GetChallage() {
    LOG_TRACE_FUNCTION();
    // This command carries no data: the fifth byte is Le and asks for 8 bytes.
    return Send({0x00, 0x84, 0x00, 0x00, 0x08});
}

Buffer HcJavaApplet::AuthBySam(const Buffer data) {
    LOG_TRACE_FUNCTION();
    RequireLength(data, 32);
    // 32 data bytes (Lc 0x20), then Le 0x10 for a 16-byte answer.
    Buffer command = Command({0x00, 0x82, 0x11, 0x12, 0x20}, data);
    command.push_back(0x10);
    return Send(command);
}

Buffer HcJavaApplet::AuthByDC(const Buffer data) {
    LOG_TRACE_FUNCTION();
    RequireLength(data, 32);
    Buffer command = Command({0x00, 0x82, 0x11, 0x11, 0x20}, data);
    command.push_back(0x10);
    return Send(command);
}

Buffer HcJavaApplet::AuthStep1ByHPC(const Buffer data) {
    LOG_TRACE_FUNCTION();
    RequireLength(data, 20);
    // 20 data bytes (Lc 0x14), then Le 0x20 for a 32-byte answer.
    Buffer command = Command({0x00, 0x88, 0x11, 0x14, 0x14}, data);
    command.push_back(0x20);
    return Send(command);
}

void HcJavaApplet::AuthStep2ByHPC(const Buffer data) {
    LOG_TRACE_FUNCTION();
    RequireLength(data, 16);
    Send(Command({0x00, 0x82, 0x11, 0x14, 0x10}, data));
}

void HcJavaApplet::VerifyPin(const std::string pin) {
    LOG_TRACE_FUNCTION();
    // Sent as secret, so the log shows only the header and not the PIN.
    Send(Command({0x00, 0x20, 0x00, 0x00, 0x08}, PinBlock(pin)), true);
}

void HcJavaApplet::ModifyPin(const std::string pin) {
    LOG_TRACE_FUNCTION();
    // The 16 data bytes are eight zero bytes followed by the PIN block.
    Buffer data(kPinBlockSize, 0);
    const Buffer block = PinBlock(pin);
    data.insert(data.end(), block.begin(), block.end());
    Send(Command({0x80, 0x24, 0x10, 0x00, 0x10}, data), true);
}

void HcJavaApplet::DisablePin() {
    LOG_TRACE_FUNCTION();
    // The same command as ModifyPin with all 16 data bytes zero, sent without the secret flag; the
    // pause then blocks the calling thread for three seconds.
    Send(Command({0x80, 0x24, 0x10, 0x00, 0x10}, Buffer(16, 0)));
    std::this_thread::sleep_for(kDisablePinPause);
}
