#pragma once

#include "net/ip_address.h"

namespace nimbrel {

// Whether a resolved address lies in a private, loopback, link-local, multicast, documentation
// or otherwise reserved network that a statically whitelisted host must never lead to.
//
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are judged by the IPv4 address they carry: a
// dual-stack socket connects to them over IPv4, so passing them would let a public name with an
// AAAA record of ::ffff:127.0.0.1 reach the loopback interface.
bool is_blocked_address(IpAddress const&);

}
