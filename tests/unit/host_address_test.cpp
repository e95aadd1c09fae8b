// The address the start-up line names as this computer's: the one transmitters on the network use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system.h"

using platform::First_Non_Loopback_IPv4;

TEST(Host_Address, The_First_Non_Loopback_Interface_Address_Wins_Over_Loopback) {
    struct Case {
        const char *what;
        std::vector<std::string> addresses;
        std::string expected;
    };
    const Case cases[] = {
        {"loopback listed first", {"127.0.0.1", "192.168.1.20", "10.0.0.5"}, "192.168.1.20"},
        {"any 127/8 address is loopback", {"127.0.1.1", "10.0.0.5"}, "10.0.0.5"},
        {"only loopback: the host name's address", {"127.0.0.1"}, "127.0.1.1"},
        {"no interface: the host name's address", {}, "127.0.1.1"},
        {"128.x is no loopback", {"128.0.0.1"}, "128.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, First_Non_Loopback_IPv4(c.addresses, "127.0.1.1"));
    }
}

TEST(Host_Address, A_Name_That_Resolves_To_Loopback_Still_Gives_The_Network_Address) {
    const std::string lan = First_Non_Loopback_IPv4(platform::Interface_IPv4_Addresses(), {});
    if (lan.empty()) GTEST_SKIP() << "this machine has no network interface besides loopback";
    // "localhost" stands for a host name that /etc/hosts maps to a loopback address.
    EXPECT_EQ(lan, platform::Host_IPv4("localhost"));
    EXPECT_EQ(lan, platform::Host_IPv4(platform::Host_Name()));
}
