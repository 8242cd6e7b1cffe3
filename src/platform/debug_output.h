// Diagnostic text. Every fixed text of the system goes out as one call to the
// host's sink (BrelkSetDebugOutput), byte for byte, through the platform.
#ifndef BRELK_PLATFORM_DEBUG_OUTPUT_H_
#define BRELK_PLATFORM_DEBUG_OUTPUT_H_

namespace brelk {

class Platform;

// Sends text to the platform's debug output.
void DebugText(Platform &platform, const char *text);
// printf-style; the result is cut at 1023 bytes.
void DebugFormat(Platform &platform, const char *format, ...) __attribute__((format(printf, 2, 3)));
// When the calling thread's LastError() of platform holds a record, sends
// one more line after a failure's own text, saying what the platform was
// doing and the system's reason:
//   "\nBrelk-----Cause: bind to 0.0.0.0:27003: Address already in use (errno 98)\n"
// Sends nothing when there is no record. The record is left as it is.
void DebugCause(Platform &platform);
// Delivers text to the host's sink, if one is set (the POSIX platform's
// DebugOutput calls this).
void DeliverToDebugSink(const char *text);
// Sets the host's sink (BrelkSetDebugOutput); null sends texts nowhere.
void SetDebugSink(void (*sink)(const char *text, void *ctx), void *ctx);

}  // namespace brelk

#endif  // BRELK_PLATFORM_DEBUG_OUTPUT_H_
