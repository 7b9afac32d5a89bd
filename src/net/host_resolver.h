#pragma once

#include "net/ip_address.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Turns a host name into the addresses a connection would go to. The error is the resolver's own
// description of the failure. Implementations are called from worker threads.
class HostResolver {
public:
    virtual ~HostResolver() = default;
    virtual std::expected<std::vector<IpAddress>, std::string> resolve(
        std::string_view host, std::uint16_t port) const = 0;
};

// The operating system's resolver.
class SystemResolver final : public HostResolver {
public:
    std::expected<std::vector<IpAddress>, std::string> resolve(
        std::string_view host, std::uint16_t port) const override;
};

}
