/*
 * Checks that FormatString formats like printf, and that text longer than FormatStringMaxLength is
 * cut to exactly that many characters rather than returned empty.
 */
#include <Engine/StringFormat.h>

#include <gtest/gtest.h>

#include <string>

TEST(StringFormatTest, FormatsLikePrintf)
{
    EXPECT_EQ("", FormatString("%s", ""));
    EXPECT_EQ("a 7 0x1f 1.500000", FormatString("%s %i 0x%x %f", "a", 7, 31u, 1.5));
}

TEST(StringFormatTest, CutsAtTheLimitInsteadOfEmptying)
{
    // Lengths of the formatted text, around the limit.
    const size_t lengths[] = {FormatStringMaxLength - 1, FormatStringMaxLength, FormatStringMaxLength + 1, 20000};
    for (size_t length : lengths)
    {
        // With the added "!", the formatted text is exactly length characters. For example, at
        // FormatStringMaxLength + 1 the cut drops the "!" itself.
        std::string text(length - 1, 'x');
        text[0] = 'B';
        std::string result = FormatString("%s!", text.c_str());
        const size_t expected = length < FormatStringMaxLength ? length : FormatStringMaxLength;
        ASSERT_EQ(expected, result.size()) << length;
        EXPECT_EQ((text + "!").substr(0, expected), result);
    }
}
