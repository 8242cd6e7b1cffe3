#include "interface/module.h"

namespace brelk {
namespace {

// One translation unit defines both, so their construction order is the
// order of definition and destruction runs in reverse.
CMultiCastServer g_Server;
CMultiCastClient g_Client;

}  // namespace

CMultiCastServer &TheServer() { return g_Server; }
CMultiCastClient &TheClient() { return g_Client; }

}  // namespace brelk
