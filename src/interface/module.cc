#include "interface/module.h"

#include <new>

#include "platform/platform.h"
#if defined(_WIN32)
#include "platform/windows_platform.h"
#endif

namespace brelk {
namespace {

#if defined(_WIN32)

// Made at load, sender first, and destroyed in reverse at unload, except
// when the process is ending: its other threads were stopped wherever they
// were, maybe holding the objects' locks, and the system takes back all
// that the objects hold.
class Objects {
 public:
  Objects() {
    new (server_) CMultiCastServer(DefaultPlatform());
    new (client_) CMultiCastClient(DefaultPlatform());
  }
  ~Objects() {
    if (WindowsProcessEnding()) return;
    client().~CMultiCastClient();
    server().~CMultiCastServer();
  }
  Objects(const Objects &) = delete;
  Objects &operator=(const Objects &) = delete;
  CMultiCastServer &server() { return *std::launder(reinterpret_cast<CMultiCastServer *>(server_)); }
  CMultiCastClient &client() { return *std::launder(reinterpret_cast<CMultiCastClient *>(client_)); }

 private:
  alignas(CMultiCastServer) unsigned char server_[sizeof(CMultiCastServer)];
  alignas(CMultiCastClient) unsigned char client_[sizeof(CMultiCastClient)];
};

Objects g_Objects;

}  // namespace

CMultiCastServer &TheServer() { return g_Objects.server(); }
CMultiCastClient &TheClient() { return g_Objects.client(); }

#else

// One translation unit defines both, so their construction order is the
// order of definition and destruction runs in reverse.
CMultiCastServer g_Server(DefaultPlatform());
CMultiCastClient g_Client(DefaultPlatform());

}  // namespace

CMultiCastServer &TheServer() { return g_Server; }
CMultiCastClient &TheClient() { return g_Client; }

#endif
Platform &ThePlatform() { return DefaultPlatform(); }

}  // namespace brelk
