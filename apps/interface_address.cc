/*
 * Looks up an interface's IPv4 address in the system's list and tells an unknown name from one
 * without such an address.
 */
#include "interface_address.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace brelk_app {

bool InterfaceAddress(const std::string &name, uint32_t *address, std::string *error) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    *error = std::string("cannot list the network interfaces: ") + std::strerror(errno);
    return false;
  }
  // The list holds one entry per address, so a name can match several times; the search goes on
  // past its non-IPv4 entries, and named remembers the match for the error text.
  bool named = false, found = false;
  for (const ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_name == nullptr || name != i->ifa_name) continue;
    named = true;
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
      *address = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
      found = true;
    }
  }
  freeifaddrs(list);
  if (!found) {
    *error = named ? "the interface '" + name + "' has no IPv4 address"
                   : "there is no network interface named '" + name + "'";
  }
  return found;
}

}  // namespace brelk_app
