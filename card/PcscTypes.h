#pragma once

// pcsc-lite's handle, word and result types under the card code's own names, so that the public
// card headers need not include winscard.h and no code above card/ sees PC/SC. On Linux
// pcsc-lite defines DWORD as unsigned long and LONG, SCARDHANDLE, SCARDCONTEXT as long;
// PcscException.cpp checks at compile time that these stay the same types.
using PcscHandle = long;
using PcscContext = long;
using PcscWord = unsigned long;
using PcscResult = long;
