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
// TRANSITIONAL: the same through the installed platform (GetPlatform).
void DebugText(const char *text);
void DebugFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Delivers text to the host's sink, if one is set (the POSIX platform's
// DebugOutput calls this).
void DeliverToDebugSink(const char *text);
// Sets the host's sink (BrelkSetDebugOutput); null sends texts nowhere.
void SetDebugSink(void (*sink)(const char *text, void *ctx), void *ctx);

}  // namespace brelk

#endif  // BRELK_PLATFORM_DEBUG_OUTPUT_H_
