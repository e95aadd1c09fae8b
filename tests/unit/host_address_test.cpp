// The address the start-up line names as this computer's: the one transmitters on the network use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system.h"

namespace {

using platform::Choose_Host_IPv4;
using platform::TInterface_IPv4;

// Interface states as getifaddrs reports them.
TInterface_IPv4 Running(const char *a) { return {a, true, true, false}; }
// As the helpers use them, the flags after the address are up, running and loopback, so an
// interface with no carrier is up but not running.
TInterface_IPv4 No_Carrier(const char *a) { return {a, true, false, false}; }
TInterface_IPv4 Down(const char *a) { return {a, false, false, false}; }
TInterface_IPv4 Loopback(const char *a) { return {a, true, true, true}; }

TEST(Host_Address, A_Running_Routable_Address_Wins_Then_Link_Local_Then_The_Fallback) {
    struct Case {
        const char *what;
        std::vector<TInterface_IPv4> interfaces;
        std::string expected;
    };
    // The order of choice is the first running address that is neither loopback nor in 169.254/16,
    // in list order, then the first running 169.254 address, then the fallback. Loopback is judged
    // by the 127/8 prefix as well as the flag. An unparsable address is skipped, and only the
    // exact 169.254 prefix counts as link-local.
    const Case cases[] = {
        {"loopback listed first", {Loopback("127.0.0.1"), Running("192.168.1.20"), Running("10.0.0.5")}, "192.168.1.20"},
        {"any 127/8 address is loopback, flagged or not", {Running("127.0.1.1"), Running("10.0.0.5")}, "10.0.0.5"},
        {"a tap without carrier is passed over", {No_Carrier("10.99.0.1"), Running("192.168.1.20")}, "192.168.1.20"},
        {"an interface that is down is passed over", {Down("10.1.1.1"), Running("172.16.0.9")}, "172.16.0.9"},
        {"link-local only after every routable one", {Running("169.254.3.3"), Running("10.0.0.5")}, "10.0.0.5"},
        {"link-local when nothing else runs", {Loopback("127.0.0.1"), No_Carrier("10.99.0.1"), Running("169.254.3.3"),
                                               Running("169.254.9.9")}, "169.254.3.3"},
        {"link-local without carrier is no better", {No_Carrier("169.254.3.3")}, "127.0.1.1"},
        {"169.255 and 168.254 are routable", {Running("169.254.1.1"), Running("169.255.0.1"), Running("168.254.0.1")},
         "169.255.0.1"},
        {"only loopback: the fallback", {Loopback("127.0.0.1")}, "127.0.1.1"},
        {"no interface: the fallback", {}, "127.0.1.1"},
        {"128.x is no loopback", {Running("128.0.0.1")}, "128.0.0.1"},
        {"an unreadable address is passed over", {Running("not an address"), Running("10.0.0.5")}, "10.0.0.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Choose_Host_IPv4(c.interfaces, "127.0.1.1"));
    }
}

TEST(Host_Address, A_Name_That_Resolves_To_Loopback_Still_Gives_The_Network_Address) {
    // An empty fallback makes an empty result mean there is no running network address besides
    // loopback.
    const std::string lan = Choose_Host_IPv4(platform::Interface_IPv4_Addresses(), {});
    if (lan.empty()) GTEST_SKIP() << "this machine has no running network interface besides loopback";
    // "localhost" stands for a host name that /etc/hosts maps to a loopback address.
    EXPECT_EQ(lan, platform::Host_IPv4("localhost"));
    // The machine's own host name must resolve to the same network address chosen from the
    // interfaces.
    EXPECT_EQ(lan, platform::Host_IPv4(platform::Host_Name()));
}

} // namespace
