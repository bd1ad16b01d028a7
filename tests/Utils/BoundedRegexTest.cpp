// Patterns from data or text: compiled and matched with bounded work, never throwing.
#include <Engine/BoundedRegex.h>

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace
{
TEST(BoundedRegex, MatchesSearchesAndRefusesBadOrOverlongPatterns)
{
    // Match must cover the whole text and fills the groups with the whole match first, then each
    // group in order.
    const CBoundedRegex bone("(.+)(_Dummy01|_Bip01)");
    std::vector<std::string> groups;
    ASSERT_TRUE(bone.Match("Unit_f01_Bip01", &groups));
    EXPECT_EQ((std::vector<std::string>{"Unit_f01_Bip01", "Unit_f01", "_Bip01"}), groups);
    // The trailing space makes the whole-text match fail, and a failed match leaves the groups
    // empty.
    EXPECT_FALSE(bone.Match("Unit_f01_Bip01 ", &groups));
    EXPECT_TRUE(groups.empty());
    // Search finds the pattern anywhere; Match on the same text fails because it must cover all of
    // it.
    EXPECT_TRUE(CBoundedRegex("Bip").Search("Unit_Bip01"));
    EXPECT_FALSE(CBoundedRegex("Bip").Match("Unit_Bip01"));
    EXPECT_TRUE(CBoundedRegex("unit.*", CBoundedRegex::IgnoreCase).Match("UNIT_F01"));

    // An unclosed bracket, an unclosed group, a reversed bound and a pattern of 257 characters:
    // each is invalid, carries an error text and matches nothing.
    for (const std::string& bad : {std::string("a["), std::string("(a"), std::string("a{2,1}"), std::string(257, 'a')})
    {
        const CBoundedRegex expression(bad);
        EXPECT_FALSE(expression.IsValid()) << bad.substr(0, 20);
        EXPECT_FALSE(expression.GetError().empty()) << bad.substr(0, 20);
        EXPECT_FALSE(expression.Match(bad)) << bad.substr(0, 20);
    }
    // 256 characters is still within the limit.
    EXPECT_TRUE(CBoundedRegex(std::string(256, 'a')).Match(std::string(256, 'a')));
}

// Nested repetition stops at the work limit instead of running for minutes; long texts and
// deep grouping do not overflow the stack.
TEST(BoundedRegex, WorkIsBounded)
{
    const ULONGLONG start = GetTickCount64();
    const CBoundedRegex nested("(a+)+b");
    // Forty a's with no b make the nested repetition backtrack over every split; the match stops
    // at the limit and reports it.
    EXPECT_FALSE(nested.Match(std::string(40, 'a')));
    EXPECT_TRUE(nested.WasStopped());
    EXPECT_FALSE(nested.GetError().empty());
    EXPECT_TRUE(nested.Match("aab")) << "a stopped match does not spoil the next";

    // About two million characters after the number must still match without running out of stack.
    const std::string message = "[string \"x\"]:12: " + std::string(1 << 21, 'y');
    std::vector<std::string> groups;
    ASSERT_TRUE(CBoundedRegex(".*:(\\d+):.*").Match(message, &groups));
    EXPECT_EQ("12", groups[1]);
    const std::string deep = std::string(120, '(') + "a" + std::string(120, ')') + "*";
    EXPECT_TRUE(CBoundedRegex(deep).Match(std::string(50, 'a')));
    // The whole test must finish within 10 seconds.
    EXPECT_LT(GetTickCount64() - start, 10000u);
}
} // namespace
