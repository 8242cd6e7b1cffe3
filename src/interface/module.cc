#include "interface/module.h"

#include "platform/forwarding_platform.h"

namespace brelk {
namespace {

// One translation unit defines both, so their construction order is the
// order of definition and destruction runs in reverse.
// TRANSITIONAL: forwards to the installed platform until every test passes
// its own to the objects it makes.
CMultiCastServer g_Server(InstalledPlatform());
CMultiCastClient g_Client(InstalledPlatform());

}  // namespace

CMultiCastServer &TheServer() { return g_Server; }
CMultiCastClient &TheClient() { return g_Client; }
// TRANSITIONAL: DefaultPlatform(), as for the two objects, once no test
// installs its own.
Platform &ThePlatform() { return InstalledPlatform(); }

}  // namespace brelk
