// The text-to-integer conversion behind every numeric settings edit.
#include <gtest/gtest.h>

#include "platform/convert.h"
#include "platform/exception.h"

namespace {

struct Conversion {
    const char *text;
    bool valid;
    int32_t value;
};

const Conversion Conversions[] = {
    {"0", true, 0},
    {"7777", true, 7777},
    {"  42", true, 42},
    {"+5", true, 5},
    {"-5", true, -5},
    {"007", true, 7},
    {"2147483647", true, 2147483647},
    {"-2147483648", true, INT32_MIN},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"99999999999", false, 0},
    {"$1F", true, 31},
    {"$1f", true, 31},
    {"x10", true, 16},
    {"X10", true, 16},
    {"0x10", true, 16},
    {"0X1a", true, 26},
    {"-$10", true, -16},
    {"$7FFFFFFF", true, 2147483647},
    {"$FFFFFFFF", true, -1},
    {"$00000000FF", true, 255},
    {"$100000000", false, 0},
    {"", false, 0},
    {" ", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"$", false, 0},
    {"0x", false, 0},
    {"7a", false, 0},
    {"42 ", false, 0},
    {"\t42", false, 0},
    {"- 5", false, 0},
    {"+-5", false, 0},
    {"1.5", false, 0},
    {"$G", false, 0},
    {"0x1g", false, 0},
    {"١٢", false, 0}, // digits of another script are no digits here
};

} // namespace

// Each row is converted with the non-throwing form, which must return whether the text was
// accepted and write the output only then.
TEST(Str_To_Int, Accepts_The_Class_Library_Forms_And_Refuses_The_Rest) {
    for (const Conversion &c : Conversions) {
        // 12345 is a value no accepted row produces, so a refused text that still wrote the output
        // shows up as a mismatch.
        int32_t value = 12345;
        // The text is streamed into each failure message, so a failing row is named in the output
        // rather than only counted.
        EXPECT_EQ(platform::Try_Str_To_Int(c.text, value), c.valid) << "'" << c.text << "'";
        if (c.valid) EXPECT_EQ(value, c.value) << "'" << c.text << "'";
        else EXPECT_EQ(value, 12345) << "'" << c.text << "' must leave the value alone";
    }
}

// The throwing form must build its message from the quoted text, for an empty text too. The last
// check covers its success path on a negative number.
TEST(Str_To_Int, Failure_Raises_The_Message_With_The_Text) {
    const char *texts[] = {"7a", "", "2147483648"};
    for (const char *text : texts) {
        try {
            platform::Str_To_Int(text);
            ADD_FAILURE() << "no exception for '" << text << "'";
        } catch (const platform::Exception &e) {
            EXPECT_EQ(std::string("'") + text + "' is not a valid integer value", e.what());
        }
    }
    EXPECT_EQ(-56, platform::Str_To_Int("-56"));
}
