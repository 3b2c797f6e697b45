/*
 * Starts the loader thread at construction with a stop flag it shares; Stop, also run by the
 * destructor, signals the flag and joins.
 */
#include "WhiteSiteLoader.h"

#include "BusinessUtil.h"

WhiteSiteLoader::WhiteSiteLoader(std::shared_ptr<GlobalConfigure> configure)
    : stop_(std::make_shared<LoaderStop>()), thread_(BusinessUtil::LoadWhiteSiteList, std::move(configure), stop_) {}

WhiteSiteLoader::~WhiteSiteLoader() { Stop(); }

void WhiteSiteLoader::Stop() {
    stop_->Stop();
    if (thread_.joinable()) thread_.join();
}
