// The error mode, the message handler and the last failure, as the caller sees them: thin
// over the reporting library, which libkelmora shares with the stand-ins.
#include "kelmora.h"
#include "report.h"

static_assert(KELMORA_ERRORS_EXIT == km::kErrorsExit && KELMORA_ERRORS_RETURN == km::kErrorsReturn);
static_assert(sizeof(kelmoraMessageHandler) == sizeof(km::MessageHandler));

extern "C" {

int32_t kelmoraSetErrorMode(int32_t mode) noexcept { return km::setErrorMode(mode); }

const char *kelmoraLastError(void) noexcept { return km::lastError(); }

int32_t kelmoraLastStatus(void) noexcept { return km::lastStatus(); }

void kelmoraSetMessageHandler(kelmoraMessageHandler handler, void *user) noexcept {
    km::setMessageHandler(handler, user);
}

}  // extern "C"
