#pragma once

#include <memory>
#include <thread>

#include "LoaderStop.h"

class GlobalConfigure;

// The allowed-site loader thread (BusinessUtil::LoadWhiteSiteList). It is stopped and joined,
// never detached: a detached loader could still be logging or inside OpenSSL while the
// process tears both down after main returns.
class WhiteSiteLoader {
public:
    explicit WhiteSiteLoader(std::shared_ptr<GlobalConfigure> configure);
    ~WhiteSiteLoader();

    WhiteSiteLoader(const WhiteSiteLoader &) = delete;
    WhiteSiteLoader &operator=(const WhiteSiteLoader &) = delete;

    // Asks the loader to stop and waits for it: at once between attempts, within a fraction
    // of a second while it waits on the network (a name lookup in progress runs to its end).
    void Stop();

private:
    std::shared_ptr<LoaderStop> stop_;
    std::thread thread_;
};
