/*
 * Provides the fallback applet factory: its identifier is an empty buffer, and it builds a plain
 * JavaApplet with no card commands.
 */
#include "JavaAppletFactory.h"

#include "JavaApplet.h"
#include "LogManager.h"
#include "PcscJavaCard.h"

const Buffer JavaAppletFactory::AID_;

JavaAppletFactory::JavaAppletFactory() {
    LOG_TRACE_FUNCTION();
}

const Buffer &JavaAppletFactory::GetAID() {
    return AID_;
}

std::shared_ptr<JavaApplet> JavaAppletFactory::CreateJavaApplet(std::shared_ptr<PcscJavaCard> card) {
    LOG_TRACE_FUNCTION();
    return std::make_shared<JavaApplet>(card);
}
