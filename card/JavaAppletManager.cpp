#include "JavaAppletManager.h"

#include <algorithm>

#include "HcJavaAppletFactory.h"
#include "JavaApplet.h"
#include "JavaAppletFactory.h"
#include "LogManager.h"
#include "PcscJavaCard.h"

std::shared_ptr<JavaAppletManager> JavaAppletManager::instance_;
std::once_flag JavaAppletManager::instanceOnce_;

std::shared_ptr<JavaAppletManager> JavaAppletManager::GetInstance() {
    LOG_TRACE_FUNCTION();
    // Filled before anyone can see it; afterwards only read, so CreateJavaApplet needs no lock.
    std::call_once(instanceOnce_, [] {
        auto registry = std::make_shared<JavaAppletManager>();
        registry->RegisteFactory();
        instance_ = registry;
    });
    return instance_;
}

JavaAppletManager::JavaAppletManager() {
    LOG_TRACE_FUNCTION();
}

void JavaAppletManager::RegisteFactory() {
    LOG_TRACE_FUNCTION();
    factories_.push_back(std::make_shared<HcJavaAppletFactory>());
    defaultFactory_ = std::make_shared<JavaAppletFactory>();
}

std::shared_ptr<JavaApplet> JavaAppletManager::CreateJavaApplet(const Buffer &aid, std::shared_ptr<PcscJavaCard> card) {
    LOG_TRACE_FUNCTION();
    for (const auto &factory : factories_) {
        const Buffer &known = factory->GetAID();
        // A selected identifier that is a leading part of the factory's one counts as a match.
        if (known.size() >= aid.size() && std::equal(aid.begin(), aid.end(), known.begin())) {
            return factory->CreateJavaApplet(card);
        }
    }
    return defaultFactory_->CreateJavaApplet(card);
}
