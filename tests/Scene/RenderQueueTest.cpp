/*
 * Checks that RenderQueue draws its objects' parts in order of priority and then sort key, keeps
 * that order on the next frame, and handles NaN keys, empty objects and repeated adds and
 * removals. LoggingPart appends its label to a shared log when drawn, so the log order is the draw
 * order.
 */
#include <Engine/RenderQueue.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
// A part that keeps the key it is given and writes its label into a shared log.
class LoggingPart : public RenderQueueObjectPart
{
public:
    // The priority is assigned in the body because m_nPriority belongs to the base class and
    // cannot be set in this initializer list. The key waits in m_fKey until UpdateSortKey copies
    // it.
    LoggingPart(std::vector<std::string>* log, const std::string& label, int priority, float key)
        : m_pLog(log), m_Label(label), m_fKey(key)
    {
        m_nPriority = priority;
    }
    void Render() override { m_pLog->push_back(m_Label); }
    // Copies the fixed key into the base m_fSortKey and counts the calls, so a test can see how
    // often the queue asks for keys.
    void UpdateSortKey() override
    {
        m_fSortKey = m_fKey;
        ++m_nKeyUpdates;
    }

    std::vector<std::string>* m_pLog;
    std::string m_Label;
    float m_fKey;
    int m_nKeyUpdates = 0;
};

class PartsObject : public RenderQueueObject
{
public:
    unsigned int GetPartCount() override { return static_cast<unsigned int>(m_Parts.size()); }
    // Returns a pointer into m_Parts, which goes stale if the vector reallocates. That is why
    // every test fills m_Parts before handing the object to the queue.
    RenderQueueObjectPart* GetPart(unsigned int index) override { return &m_Parts[index]; }
    std::vector<LoggingPart> m_Parts;
};

struct OrderCase
{
    const char* name;
    std::vector<std::pair<int, float>> parts; // priority, key; labelled by index
    std::vector<std::string> expected;
};

class RenderQueueOrder : public ::testing::TestWithParam<OrderCase>
{
};

// Part i is labelled with its index. In PrioritiesWhateverTheKeys, priorities 100000, 100001 and
// 200000 give 1, 2, 0 even though part 0 has the lowest key. In KeysWithinOnePriority, keys -3,
// 2.5 and 5 give the same order.
TEST_P(RenderQueueOrder, DrawsByPriorityThenKey)
{
    const OrderCase& c = GetParam();
    std::vector<std::string> log;
    PartsObject object;
    for (size_t i = 0; i < c.parts.size(); ++i)
        object.m_Parts.emplace_back(&log, std::to_string(i), c.parts[i].first, c.parts[i].second);
    RenderQueue queue;
    queue.AddObject(&object);
    queue.Render();
    EXPECT_EQ(c.expected, log);
    for (const LoggingPart& part : object.m_Parts)
        EXPECT_EQ(1, part.m_nKeyUpdates);
    // The queue stays sorted: the next frame draws in the same order.
    log.clear();
    queue.Render();
    EXPECT_EQ(c.expected, log);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderQueueOrder,
    ::testing::Values(
        OrderCase{"PrioritiesWhateverTheKeys", {{200000, -50.0f}, {100000, 9.0f}, {100001, -9.0f}}, {"1", "2", "0"}},
        OrderCase{"KeysWithinOnePriority", {{100000, 5.0f}, {100000, -3.0f}, {100000, 2.5f}}, {"1", "2", "0"}},
        OrderCase{"NegativePriorityFirst", {{0, 0.0f}, {-1, 100.0f}}, {"1", "0"}},
        OrderCase{"SignedPriorities", {{100000, 0.0f}, {-200000, 0.0f}, {0, 0.0f}}, {"1", "2", "0"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST(RenderQueue, ComparePartOrdersByPriorityThenKeyAndNaNNeither)
{
    std::vector<std::string> log;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    LoggingPart a(&log, "a", 1, 5.0f), b(&log, "b", 2, 0.0f), c(&log, "c", 1, nan);
    a.m_fSortKey = 5.0f;
    c.m_fSortKey = nan;
    // a precedes b on priority alone (1 < 2), and no part precedes itself. With equal priorities,
    // a NaN key compares false both ways, so a and c count as equivalent.
    EXPECT_TRUE(RenderQueue::ComparePart(&a, &b));
    EXPECT_FALSE(RenderQueue::ComparePart(&b, &a));
    EXPECT_FALSE(RenderQueue::ComparePart(&a, &a));
    EXPECT_FALSE(RenderQueue::ComparePart(&a, &c));
    EXPECT_FALSE(RenderQueue::ComparePart(&c, &a));
}

TEST(RenderQueue, NaNKeysAmongManyPartsLeaveTheOthersInOrder)
{
    std::vector<std::string> log;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PartsObject object;
    // Enough parts for the sort to partition; every third key is NaN.
    for (int i = 0; i < 60; ++i)
        object.m_Parts.emplace_back(&log, std::to_string(i), 7, i % 3 == 0 ? nan : float((i * 37) % 60));
    RenderQueue queue;
    queue.AddObject(&object);
    queue.Render();
    ASSERT_EQ(60u, log.size());
    // The non-NaN keys are (i * 37) % 60. Since 37 and 60 share no factor, these keys are all
    // distinct (i = 1 gives 37, i = 2 gives 14), so the drawn order must rise strictly. last
    // starts at -1 so that key 0 passes.
    float last = -1.0f;
    for (const std::string& label : log)
    {
        const float key = object.m_Parts[std::stoi(label)].m_fKey;
        if (std::isnan(key))
            continue;
        EXPECT_LT(last, key);
        last = key;
    }
}

TEST(RenderQueue, EmptyQueueCallsNothing)
{
    RenderQueue queue;
    queue.Render();
    EXPECT_TRUE(queue.IsEmpty());
    PartsObject none;
    // An object with no parts adds nothing, so the queue still counts as empty.
    queue.AddObject(&none);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(RenderQueue, AddingTwiceDrawsTwiceAndOneRemovalLeavesOneCopy)
{
    std::vector<std::string> log;
    PartsObject object, other, never;
    object.m_Parts.emplace_back(&log, "x", 1, 1.0f);
    object.m_Parts.emplace_back(&log, "y", 1, 2.0f);
    other.m_Parts.emplace_back(&log, "o", 0, 0.0f);
    never.m_Parts.emplace_back(&log, "n", 0, 0.0f);
    RenderQueue queue;
    queue.AddObject(&object);
    queue.AddObject(&other);
    // The parts of a twice-added object are queued twice. "o" leads on priority 0, then both
    // copies of x (key 1) and both copies of y (key 2).
    queue.AddObject(&object);
    queue.Render();
    EXPECT_EQ((std::vector<std::string>{"o", "x", "x", "y", "y"}), log);

    // Each removal drops one copy, and removing an object that was never added changes nothing.
    queue.RemoveObject(&object);
    queue.RemoveObject(&never);
    log.clear();
    queue.Render();
    EXPECT_EQ((std::vector<std::string>{"o", "x", "y"}), log);

    queue.RemoveObject(&object);
    queue.RemoveObject(&object);
    log.clear();
    queue.Render();
    EXPECT_EQ((std::vector<std::string>{"o"}), log);
}
} // namespace
