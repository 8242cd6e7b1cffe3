#include "interface/module.h"

#include "platform/platform.h"

namespace brelk {
namespace {

// One translation unit defines both, so their construction order is the
// order of definition and destruction runs in reverse.
CMultiCastServer g_Server(DefaultPlatform());
CMultiCastClient g_Client(DefaultPlatform());

}  // namespace

CMultiCastServer &TheServer() { return g_Server; }
CMultiCastClient &TheClient() { return g_Client; }
Platform &ThePlatform() { return DefaultPlatform(); }

}  // namespace brelk
