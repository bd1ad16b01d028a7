// A regular expression taken from data or text (name lists, scripts, messages), matched with
// bounded work: Boost.Regex without recursion, stopped at its complexity limit, from a
// pattern of bounded length. Never throws: a bad pattern matches nothing, and a match stopped
// by the limit counts as no match and marks the expression (WasStopped).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CBoundedRegex
{
public:
    enum
    {
        IgnoreCase = 1
    };
    // The longest pattern compiled; object names and the patterns of our lists are far shorter.
    static const size_t MaxPatternLength = 256;

    CBoundedRegex();
    // ECMAScript syntax (Perl in Boost's terms).
    explicit CBoundedRegex(const std::string& pattern, unsigned flags = 0);
    ~CBoundedRegex();

    // Compiles the pattern; false, with the reason in GetError(), for a bad or too long one.
    bool Assign(const std::string& pattern, unsigned flags = 0);
    bool IsValid() const;
    // Why the pattern was refused or the last match stopped; empty when neither.
    const std::string& GetError() const { return m_Error; }
    // A match was stopped by the complexity limit since the pattern was assigned.
    bool WasStopped() const { return m_bStopped; }

    // The whole text matches; groups (when given) receives the whole match and each group.
    bool Match(const std::string& text, std::vector<std::string>* groups = nullptr) const;
    // Some part of the text matches.
    bool Search(const std::string& text, std::vector<std::string>* groups = nullptr) const;

private:
    bool Run(const std::string& text, std::vector<std::string>* groups, bool whole) const;

    struct TCompiled;
    std::shared_ptr<const TCompiled> m_pCompiled;
    mutable std::string m_Error;
    mutable bool m_bStopped;
};
