// The least-used random chooser: the allowed set, the next pick and its counting.
#include "RandomChooser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace
{
// One table row: the use counts and current index to install, and the indices AllowedList must
// return for that state.
struct ChooserCase
{
    const char* name;
    std::vector<int32_t> counts;
    int32_t current;
    std::vector<int32_t> allowed;
};

// Adds one item per count, valued 100 plus its index so a returned item maps back to its index,
// then installs the case's counts and current index.
RandomChooser<int> MakeChooser(const ChooserCase& c)
{
    RandomChooser<int> chooser;
    for (size_t i = 0; i < c.counts.size(); ++i)
        chooser.Add(100 + static_cast<int>(i));
    // These assignments must come after the Adds, because each Add resets the current index to -1
    // and appends a zero count, as the second test checks.
    chooser.m_UseCounts = c.counts;
    chooser.m_nCurrent = c.current;
    return chooser;
}

TEST(RandomChooser, AllowedSetAndNextPickByCountsAndCurrentItem)
{
    const ChooserCase cases[] = {
        {"no items: the current index alone", {}, 0, {0}},
        {"one item, nothing chosen", {0}, -1, {0}},
        {"one item, chosen before: the current one alone", {4}, 0, {0}},
        {"least used other than the current", {5, 2, 2}, 1, {2}},
        {"all unused, current excluded", {0, 0, 0}, 0, {1, 2}},
        {"item added after several choices", {3, 2, 0}, -1, {2}},
        {"ties among the rest, ascending", {3, 1, 1, 1}, 2, {1, 3}},
        {"current is the least used", {4, 0, 4, 6}, 1, {0, 2}},
        {"current index out of range excludes nothing", {1, 1}, 7, {0, 1}},
    };
    for (const ChooserCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        RandomChooser<int> chooser = MakeChooser(c);
        const std::vector<int32_t> allowed = chooser.AllowedList();
        EXPECT_EQ(c.allowed, allowed);
        // Computing the allowed list must leave m_Excluded empty afterwards.
        EXPECT_TRUE(chooser.m_Excluded.empty());

        // Each seed gets a fresh chooser, so every pick starts from the case's own state. Over
        // several seeds, any index rand can reach must lie in the allowed set.
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u})
        {
            RandomChooser<int> picking = MakeChooser(c);
            srand(seed);
            const int item = picking.Next();
            // With no items, Next returns a default value, 0 for int, and leaves the current index
            // and counts as they were.
            if (c.counts.empty())
            {
                EXPECT_EQ(0, item);
                EXPECT_EQ(0, picking.m_nCurrent);
                EXPECT_TRUE(picking.m_UseCounts.empty());
                continue;
            }
            // For example, with counts {5, 2, 2} and current 1, only index 2 is allowed, so the
            // item is 102 and the counts become {5, 2, 3}.
            const int32_t index = picking.m_nCurrent;
            EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), index)) << index;
            EXPECT_EQ(100 + index, item);
            std::vector<int32_t> counted = c.counts;
            ++counted[index];
            EXPECT_EQ(counted, picking.m_UseCounts);
        }
    }
}

TEST(RandomChooser, AddClearsTheCurrentItemAndDefaultsAreEmpty)
{
    RandomChooser<int*> pointers;
    EXPECT_EQ(0, pointers.m_nCurrent);
    // With nothing added, the pointer chooser yields null.
    EXPECT_EQ(nullptr, pointers.Next());
    int a = 1;
    pointers.Add(&a);
    EXPECT_EQ(-1, pointers.m_nCurrent);
    EXPECT_EQ(std::vector<int32_t>{0}, pointers.m_UseCounts);
    // A lone item comes back every time even though it is the current one, and its count rises by
    // one per call.
    for (int i = 1; i <= 4; ++i)
    {
        EXPECT_EQ(&a, pointers.Next());
        EXPECT_EQ(i, pointers.m_UseCounts[0]);
    }
}

TEST(RandomChooser, EveryItemComesUpBeforeAnyRepeatsAndNeverTwiceInARow)
{
    for (unsigned seed = 1; seed <= 20; ++seed)
    {
        srand(seed);
        // Two items strictly alternate after the first, random, choice.
        RandomChooser<int> two;
        two.Add(0);
        two.Add(1);
        // The first pick is random. From then on, the other item is the only least-used one that
        // is not current.
        int previous = two.Next();
        for (int i = 0; i < 10; ++i)
        {
            const int next = two.Next();
            EXPECT_NE(previous, next);
            previous = next;
        }
        // Three items: each round of three holds every item once.
        RandomChooser<int> three;
        for (int i = 0; i < 3; ++i)
            three.Add(i);
        // The value -1 matches no item, so the first pick is unconstrained. Later, the check also
        // spans round boundaries.
        int last = -1;
        for (int round = 0; round < 5; ++round)
        {
            std::set<int> seen;
            for (int i = 0; i < 3; ++i)
            {
                const int next = three.Next();
                EXPECT_NE(last, next);
                seen.insert(next);
                last = next;
            }
            EXPECT_EQ(3u, seen.size()) << "seed " << seed << " round " << round;
        }
        // A late item is the only least-used one, so it comes next.
        three.Add(3);
        EXPECT_EQ(3, three.Next());
    }
}
} // namespace
