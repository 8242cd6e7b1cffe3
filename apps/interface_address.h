// The IPv4 address of a network interface named like "eth0", for options
// that take an interface by address or by name.
#ifndef BRELK_APPS_INTERFACE_ADDRESS_H_
#define BRELK_APPS_INTERFACE_ADDRESS_H_

#include <cstdint>
#include <string>

namespace brelk_app {

// The first IPv4 address of interface `name` (network byte order). False,
// with *error saying why (no such interface, or no IPv4 address on it).
bool InterfaceAddress(const std::string &name, uint32_t *address, std::string *error);

}  // namespace brelk_app

#endif  // BRELK_APPS_INTERFACE_ADDRESS_H_
