/*
 * Defines the PC/SC error type and the single check that turns a failed call result into it,
 * keeping the numeric code in 32-bit signed form.
 */
#include "PcscException.h"

#include <cstdint>
#include <type_traits>

#include <winscard.h>

#include "LogManager.h"

// These fail the build if the aliases ever differ from pcsc-lite's types, so values pass between
// them without casts.
static_assert(std::is_same<PcscHandle, SCARDHANDLE>::value, "PcscHandle must be pcsc-lite's SCARDHANDLE");
static_assert(std::is_same<PcscContext, SCARDCONTEXT>::value, "PcscContext must be pcsc-lite's SCARDCONTEXT");
static_assert(std::is_same<PcscWord, DWORD>::value, "PcscWord must be pcsc-lite's DWORD");
static_assert(std::is_same<PcscResult, LONG>::value, "PcscResult must be pcsc-lite's LONG");

const char *const PcscException::CONNECT_FAIL = "Connect fail:";

PcscException::PcscException(int code, const std::string &text) : std::runtime_error(text), code_(code) {}

PcscException::PcscException(int code) : PcscException(code, std::string()) {}

int PcscException::GetCode() const {
    return code_;
}

int PcscException::ToCode(PcscResult result) {
    // Taking the low 32 bits and reading them as signed turns a result of 0x80100001 into
    // -2146435071; a 32-bit LONG passes through unchanged.
    return static_cast<int32_t>(static_cast<uint32_t>(result));
}

void PcscException::Check(PcscResult result, const char *logText) {
    if (result == SCARD_S_SUCCESS) {
        return;
    }
    const int code = ToCode(result);
    LOG_DEBUG << logText << code;
    throw PcscException(code);
}
