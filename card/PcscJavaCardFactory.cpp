/*
 * Builds PcscJavaCard objects so that an accepted card can select applets; the manager and ATR
 * arguments are ignored.
 */
#include "PcscJavaCardFactory.h"

#include "LogManager.h"
#include "PcscJavaCard.h"

PcscJavaCardFactory::PcscJavaCardFactory() {
    LOG_TRACE_FUNCTION();
}

PcscCardPtr PcscJavaCardFactory::CreateCard(std::shared_ptr<PcscManager>, PcscHandle handle, PcscWord protocol,
                                            const Buffer &) {
    LOG_TRACE_FUNCTION();
    return std::make_shared<PcscJavaCard>(handle, protocol);
}
