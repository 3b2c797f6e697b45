/*
 * Holds the card weakly; GetCard locks that pointer anew on every call.
 */
#include "JavaApplet.h"

#include "LogManager.h"
#include "PcscJavaCard.h"

JavaApplet::JavaApplet(std::shared_ptr<PcscJavaCard> card) : card_(card) {
    LOG_TRACE_FUNCTION();
}

std::shared_ptr<PcscJavaCard> JavaApplet::GetCard() const {
    return card_.lock();
}
