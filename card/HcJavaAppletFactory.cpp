/*
 * Pairs the health-card application identifier with the creation of HcJavaApplet objects for the
 * applet registry.
 */
#include "HcJavaAppletFactory.h"

#include "HcJavaApplet.h"
#include "LogManager.h"
#include "PcscJavaCard.h"

const Buffer HcJavaAppletFactory::AID_{0xF0, 0x7A, 0x3C, 0x00, 0x09, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};

HcJavaAppletFactory::HcJavaAppletFactory() {
    LOG_TRACE_FUNCTION();
}

const Buffer &HcJavaAppletFactory::AID() {
    LOG_TRACE_FUNCTION();
    return AID_;
}

// This is the virtual form that the registry calls; it returns the same static buffer as AID().
const Buffer &HcJavaAppletFactory::GetAID() {
    LOG_TRACE_FUNCTION();
    return AID_;
}

std::shared_ptr<JavaApplet> HcJavaAppletFactory::CreateJavaApplet(std::shared_ptr<PcscJavaCard> card) {
    LOG_TRACE_FUNCTION();
    return std::make_shared<HcJavaApplet>(card);
}
