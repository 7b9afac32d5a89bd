/*
 * Turns a host name and port into a list of IP addresses with the system's blocking getaddrinfo,
 * keeping the resolver's order. Failures come back as the system's message text.
 */
#include "net/host_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace nimbrel {

std::expected<std::vector<IpAddress>, std::string> SystemResolver::resolve(
    std::string_view host, std::uint16_t port) const
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, the same address could be listed once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    std::string name(host);
    std::string service = std::to_string(port);
    int status = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    // The reason is in errno here, so it is read before another call can change it.
    if (status == EAI_SYSTEM) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    if (status != 0) {
        return std::unexpected(std::string(gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

    std::vector<IpAddress> addresses;
    for (auto const* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in v4 {};
            std::memcpy(&v4, entry->ai_addr, sizeof v4);
            addresses.emplace_back(Ipv4Address { ntohl(v4.sin_addr.s_addr) });
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 v6 {};
            std::memcpy(&v6, entry->ai_addr, sizeof v6);
            Ipv6Address address;
            std::memcpy(address.bytes.data(), &v6.sin6_addr, address.bytes.size());
            addresses.emplace_back(address);
        }
    }
    return addresses;
}

}
