/*
 * Checks the forms in which the platform functions give an errno value's system text: plain, cut
 * to a length, unknown shown as a question mark, number followed by text for the receiver log, and
 * a socket exception message naming the call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system.h"

namespace {

// Each place that shows an error keeps its own form of the system's text.
TEST(Error_Text, Each_Form_As_Its_Place_Shows_It) {
    const std::string refused = std::strerror(ECONNREFUSED);
    // Treated as a code with no known text; the plain form keeps whatever strerror writes for it.
    const std::string unknown = std::strerror(987654);
    struct Case { const char *name; std::string got, expected; } cases[] = {
        {"plain", platform::Error_Text(ECONNREFUSED), refused},
        {"plain keeps the unknown text", platform::Error_Text(987654), unknown},
        {"cut", platform::Error_Text(ECONNREFUSED, {false, 4}), refused.substr(0, 4)},
        {"unknown as question mark", platform::Error_Text(987654, {true, 254}), "?"},
        {"receiver log", platform::Error_Code_Text(ECONNRESET), std::to_string(ECONNRESET) + std::strerror(ECONNRESET)},
        {"receiver log, unknown", platform::Error_Code_Text(987654), "987654?"},
        {"socket exception", platform::Socket_Error_Message(ECONNREFUSED, "connect"),
         "Socket error: " + refused + " (" + std::to_string(ECONNREFUSED) + "), on API 'connect'"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, c.got) << c.name;
}

} // namespace
