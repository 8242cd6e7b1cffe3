// The two process-wide objects behind the exports, constructed at load in
// this order (sender, then receiver) and destroyed in reverse at unload.
#ifndef BRELK_INTERFACE_MODULE_H_
#define BRELK_INTERFACE_MODULE_H_

#include "client/multicast_client.h"
#include "server/multicast_server.h"

namespace brelk {

CMultiCastServer &TheServer();
CMultiCastClient &TheClient();
// The platform both objects were given.
Platform &ThePlatform();

}  // namespace brelk

#endif  // BRELK_INTERFACE_MODULE_H_
