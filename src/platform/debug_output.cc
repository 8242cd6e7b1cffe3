/*
 * Formats diagnostic text and hands it to the platform, and keeps the one process-wide host sink
 * that DeliverToDebugSink calls. A mutex guards the sink and its context as a pair, so a text
 * never meets one sink with another's context.
 */
#include "platform/debug_output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "brelk.h"
#include "platform/platform.h"

namespace brelk {
namespace {

std::mutex g_sink_mu;
void (*g_sink)(const char *, void *) = nullptr;
void *g_sink_ctx = nullptr;

}  // namespace

void DebugText(Platform &platform, const char *text) { platform.DebugOutput(text); }

void DebugFormat(Platform &platform, const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  platform.DebugOutput(buf);
}

void DebugCause(Platform &platform) {
  const PlatformError error = platform.LastError();
  if (error.empty()) return;
  const std::string line = "\nBrelk-----Cause: " + error.Text() + "\n";
  platform.DebugOutput(line.c_str());
}

void DeliverToDebugSink(const char *text) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  // The lock is held during the call, so once SetDebugSink returns the former sink is no longer
  // running; a sink must not call back into either function.
  if (g_sink != nullptr) g_sink(text, g_sink_ctx);
}

void SetDebugSink(void (*sink)(const char *text, void *ctx), void *ctx) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = sink;
  g_sink_ctx = ctx;
}

}  // namespace brelk
