#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "EventContainer.h"
#include "PcscTypes.h"

class PcscReader;
using PcscReaderPtr = std::shared_ptr<PcscReader>;

// One change of one reader, as the status monitor reports it.
class ReaderState {
public:
    void SetReaderName(const std::string &readerName);
    void SetEventState(PcscWord eventState);
    void SetATR(const Buffer &atr);

    const std::string &GetReaderName() const;
    PcscWord GetEventState() const;
    const Buffer &GetATR() const;

private:
    std::string readerName_;
    PcscWord eventState_ = 0;
    Buffer atr_;
};

// One PC/SC context with its readers and its reader status monitor.
//
// A card handle is only valid while the context that made it is open, and GetInstance replaces
// the stored manager on every call: whoever uses a card must keep the manager of its search
// alive (hold the shared pointer) until it has unpowered the card.
class PcscManager : public std::enable_shared_from_this<PcscManager> {
public:
    static std::shared_ptr<PcscManager> GetInstance();

    PcscManager();
    ~PcscManager();
    PcscManager(const PcscManager &) = delete;
    PcscManager &operator=(const PcscManager &) = delete;

    // Whether the constructor obtained a context.
    bool EstablishContext() const;
    PcscContext GetContext() const;

    std::vector<std::string> GetReaders();
    PcscReaderPtr GetReader(const std::string &name);

    void Dispose() noexcept;

    void StartStatusChange();
    void StopStatusChange() noexcept;
    void LoopGetStatusChange();

    // The reader status events; the first handler registered starts their delivery.
    EventContainer<ReaderState> &GetEvents();

private:
    PcscContext context_;
    bool established_;
    bool disposed_;
    std::atomic<bool> statusChangeRunning_;
    std::thread statusThread_;
    EventContainer<ReaderState> events_;
    std::map<std::string, PcscReaderPtr> readers_;

    static std::shared_ptr<PcscManager> instance_;
    static std::mutex instanceMutex_;
};

using PcscManagerPtr = std::shared_ptr<PcscManager>;
