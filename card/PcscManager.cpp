#include "PcscManager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <winscard.h>

#include "LogManager.h"
#include "PcscException.h"
#include "PcscReader.h"

namespace {

// Bounds both the reaction to StopStatusChange and the pace of the loop when nothing changes.
constexpr DWORD kStatusTimeoutMs = 80;
constexpr size_t kReaderListSize = 8192;
// pcsc-lite keeps an event counter in the high 16 bits of the event state; only the low 16
// bits say what the reader is.
constexpr DWORD kStateBits = 0xFFFF;
// SCARD_STATE_CHANGED only says that the event state differs from the state passed in; it comes
// and goes with the state fed back, and is no change of the reader.
constexpr DWORD kCompareBits = kStateBits & ~DWORD(SCARD_STATE_CHANGED);

std::string Hex(DWORD value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

std::vector<SCARD_READERSTATE> WatchRecords(const std::vector<std::string> &names) {
    std::vector<SCARD_READERSTATE> records(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::memset(&records[i], 0, sizeof(SCARD_READERSTATE));
        records[i].szReader = names[i].c_str();
        records[i].dwCurrentState = SCARD_STATE_UNAWARE;
        records[i].dwEventState = SCARD_STATE_UNKNOWN;
    }
    return records;
}

// Keeps a loop that cannot wait inside PC/SC (no readers, an error that returns at once) from
// spinning; short enough that StopStatusChange is still noticed promptly.
void PauseStatusLoop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStatusTimeoutMs));
}

}  // namespace

std::shared_ptr<PcscManager> PcscManager::instance_;
std::mutex PcscManager::instanceMutex_;

void ReaderState::SetReaderName(const std::string &readerName) {
    readerName_ = readerName;
}

void ReaderState::SetEventState(PcscWord eventState) {
    eventState_ = eventState;
}

void ReaderState::SetATR(const Buffer &atr) {
    atr_ = atr;
}

const std::string &ReaderState::GetReaderName() const {
    return readerName_;
}

PcscWord ReaderState::GetEventState() const {
    return eventState_;
}

const Buffer &ReaderState::GetATR() const {
    return atr_;
}

std::shared_ptr<PcscManager> PcscManager::GetInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    // The stored manager goes below unless a request still holds it (nobody else can reach it
    // while the lock is held). Told to stop first, its monitor winds down while the new context
    // is opened, and its disposal then finds nothing to wait for.
    if (instance_ && instance_.use_count() == 1) {
        instance_->statusChangeRunning_ = false;
        instance_->events_.Stop();
    }
    instance_ = std::make_shared<PcscManager>();
    return instance_;
}

PcscManager::PcscManager()
    : context_(-1), established_(false), disposed_(false), statusChangeRunning_(false) {
    // Success is judged by the result alone: with a stale daemon socket the call fails and still
    // writes 0 into the handle.
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
    if (result == SCARD_S_SUCCESS) {
        established_ = true;
    } else {
        LOG_WARNING << "SCardEstablishContext:" << PcscException::ToCode(result);
    }
}

PcscManager::~PcscManager() {
    Dispose();
}

bool PcscManager::EstablishContext() const {
    return established_;
}

PcscContext PcscManager::GetContext() const {
    return context_;
}

std::vector<std::string> PcscManager::GetReaders() {
    LOG_TRACE_FUNCTION();
    std::vector<std::string> names;
    std::vector<char> list(kReaderListSize, '\0');
    DWORD length = static_cast<DWORD>(list.size());
    if (SCardListReaders(context_, nullptr, list.data(), &length) != SCARD_S_SUCCESS) {
        return names;
    }
    const size_t end = std::min<size_t>(length, list.size());
    size_t cursor = 0;
    while (cursor < end && list[cursor] != '\0') {
        const size_t stop = std::find(list.begin() + cursor, list.begin() + end, '\0') - list.begin();
        names.emplace_back(list.data() + cursor, stop - cursor);
        LOG_DEBUG << "Reader:" << names.back();
        cursor = stop + 1;
    }
    LOG_DEBUG << "begin free memory";
    std::vector<char>().swap(list);
    LOG_DEBUG << "end free memory";
    return names;
}

PcscReaderPtr PcscManager::GetReader(const std::string &name) {
    LOG_TRACE_FUNCTION();
    const auto cached = readers_.find(name);
    if (cached != readers_.end()) {
        return cached->second;
    }
    const std::vector<std::string> names = GetReaders();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        LOG_DEBUG << "not found reader:" << name;
        throw PcscException(-1, "not found reader.");
    }
    LOG_DEBUG << "Create Reader:" << name;
    auto reader = std::make_shared<PcscReader>(shared_from_this(), name);
    readers_[name] = reader;
    return reader;
}

void PcscManager::Dispose() noexcept {
    if (disposed_) {
        return;
    }
    readers_.clear();
    StopStatusChange();
    events_.Dispose();
    if (established_) {
        SCardReleaseContext(context_);
    }
    disposed_ = true;
}

void PcscManager::StartStatusChange() {
    LOG_TRACE_FUNCTION();
    // A loop that was started before stays the only one until StopStatusChange joins it.
    if (statusThread_.joinable()) {
        return;
    }
    statusChangeRunning_ = true;
    statusThread_ = std::thread(&PcscManager::LoopGetStatusChange, this);
}

void PcscManager::StopStatusChange() noexcept {
    statusChangeRunning_ = false;
    if (!statusThread_.joinable()) {
        return;
    }
    try {
        if (statusThread_.get_id() == std::this_thread::get_id()) {
            statusThread_.detach();
        } else {
            statusThread_.join();
        }
    } catch (const std::exception &e) {
        LOG_DEBUG << "status loop:" << e.what();
    }
}

void PcscManager::LoopGetStatusChange() {
    LOG_TRACE_FUNCTION();
    std::vector<std::string> names = GetReaders();
    if (names.empty()) {
        return;
    }
    std::vector<SCARD_READERSTATE> records = WatchRecords(names);
    while (statusChangeRunning_) {
        if (records.empty()) {
            // SCardGetStatusChange answers at once for no records: wait, then look again.
            PauseStatusLoop();
            names = GetReaders();
            records = WatchRecords(names);
            continue;
        }
        const LONG result =
            SCardGetStatusChange(context_, kStatusTimeoutMs, records.data(), static_cast<DWORD>(records.size()));
        if (!statusChangeRunning_) {
            break;
        }
        if (result == SCARD_S_SUCCESS) {
            LOG_DEBUG << "SCardGetStatusChange:" << 0;
            for (auto &record : records) {
                LOG_DEBUG << record.szReader << " ,dwCurrentState:" << Hex(record.dwCurrentState)
                          << " ,dwEventState:" << Hex(record.dwEventState);
                const DWORD state = record.dwEventState & kStateBits;
                if ((record.dwCurrentState & kCompareBits) != (state & kCompareBits)) {
                    ReaderState event;
                    event.SetReaderName(record.szReader);
                    event.SetEventState(state);
                    const size_t atrLength = std::min<size_t>(record.cbAtr, sizeof(record.rgbAtr));
                    event.SetATR(Buffer(record.rgbAtr, record.rgbAtr + atrLength));
                    events_.AddEvent(event);
                }
                record.dwCurrentState = state;
                record.cbAtr = 0;
                std::memset(record.rgbAtr, 0, sizeof(record.rgbAtr));
            }
        } else if (result == SCARD_E_TIMEOUT) {
            continue;
        } else if (result == SCARD_E_UNKNOWN_READER) {
            names = GetReaders();
            records = WatchRecords(names);
        } else {
            LOG_DEBUG << "SCardGetStatusChange:" << Hex(static_cast<uint32_t>(result));
            PauseStatusLoop();
        }
    }
}

EventContainer<ReaderState> &PcscManager::GetEvents() {
    return events_;
}
