#include "net/host_resolver.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Address texts are answered by the system resolver without a lookup, so these stay off the
// network and still show that both families come back as the addresses they name.
TEST(SystemResolver, GivesTheAddressesOfNumericHosts)
{
    SystemResolver resolver;
    for (auto const* text : { "127.0.0.1", "::1", "93.184.216.34", "2001:db8::7" }) {
        auto addresses = resolver.resolve(text, 443);
        ASSERT_TRUE(addresses.has_value()) << text << ": " << addresses.error();
        ASSERT_EQ(addresses->size(), 1u) << text;
        EXPECT_EQ(ip_address_text(addresses->front()), text);
    }
}

}
}
