#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Chooses at random among the least-used items, never the one chosen last while another
// is available. Main thread only: AllowedList fills one buffer shared by every chooser of
// the same item type.
template <class T>
class RandomChooser
{
public:
    RandomChooser() : m_nCurrent(0) {}

    void Add(const T& item)
    {
        m_Items.push_back(item);
        m_UseCounts.push_back(0);
        m_nCurrent = -1;
    }

    // Chooses, counts the choice and returns it; the default item when nothing can be chosen.
    T& Next()
    {
        Choose();
        Count();
        if (m_nCurrent >= 0 && m_nCurrent < static_cast<int32_t>(m_Items.size()))
            return m_Items[m_nCurrent];
        return DefaultItem();
    }

    // The least-used indices other than the current one, ascending; the current index alone
    // when no other exists. Valid until the next call of any chooser of this item type.
    const std::vector<int32_t>& AllowedList()
    {
        m_Excluded.push_back(m_nCurrent);
        std::vector<int32_t>& allowed = AllowedBuffer();
        allowed.clear();
        int32_t least = 2147483647;
        for (int32_t i = 0; i < static_cast<int32_t>(m_UseCounts.size()); ++i)
        {
            if (std::find(m_Excluded.begin(), m_Excluded.end(), i) != m_Excluded.end())
                continue;
            if (m_UseCounts[i] < least)
            {
                least = m_UseCounts[i];
                allowed.clear();
                allowed.push_back(i);
            }
            else if (m_UseCounts[i] == least)
                allowed.push_back(i);
        }
        if (allowed.empty() && m_nCurrent >= 0)
            allowed.push_back(m_nCurrent);
        m_Excluded.pop_back();
        return allowed;
    }

    static T& DefaultItem()
    {
        static T item = T();
        return item;
    }

    std::vector<T> m_Items;
    std::vector<int32_t> m_UseCounts;
    int32_t m_nCurrent;
    std::vector<int32_t> m_Excluded;

private:
    static std::vector<int32_t>& AllowedBuffer()
    {
        static std::vector<int32_t> buffer;
        return buffer;
    }

    void Choose()
    {
        if (m_Items.empty())
            return;
        const std::vector<int32_t>& allowed = AllowedList();
        if (allowed.empty())
            m_nCurrent = static_cast<int32_t>(static_cast<unsigned>(rand()) % m_Items.size());
        else
            m_nCurrent = allowed[static_cast<unsigned>(rand()) % allowed.size()];
    }

    void Count()
    {
        if (m_nCurrent >= 0 && m_nCurrent < static_cast<int32_t>(m_UseCounts.size()))
            ++m_UseCounts[m_nCurrent];
    }
};
