/*
 * Compiles and runs ECMAScript regular expressions while keeping failures inside the object
 * instead of letting them escape. Assign limits the pattern length, compiles it with optional case
 * folding, and records any compile error in m_Error. Match and Search both go through Run, which
 * needs a successful Assign first. Run turns matcher exceptions into a stopped state that the
 * caller can check.
 */
#include <Engine/BoundedRegex.h>

#include <boost/regex.hpp>

#include <exception>

struct CBoundedRegex::TCompiled
{
    boost::regex expression;
};

CBoundedRegex::CBoundedRegex() : m_bStopped(false) {}

CBoundedRegex::CBoundedRegex(const std::string& pattern, unsigned flags) : m_bStopped(false)
{
    Assign(pattern, flags);
}

CBoundedRegex::~CBoundedRegex() = default;

bool CBoundedRegex::Assign(const std::string& pattern, unsigned flags)
{
    // Everything is reset before the length check, so a failed Assign leaves the object invalid
    // with only the new error, never the previous expression.
    m_pCompiled.reset();
    m_Error.clear();
    m_bStopped = false;
    if (pattern.size() > MaxPatternLength)
    {
        m_Error = "the pattern is longer than " + std::to_string(MaxPatternLength) + " characters";
        return false;
    }
    try
    {
        auto compiled = std::make_shared<TCompiled>();
        boost::regex::flag_type syntax = boost::regex::ECMAScript;
        if (flags & IgnoreCase)
            syntax |= boost::regex::icase;
        // assign throws on bad syntax, and the catch below stores the message, so m_pCompiled is
        // set only after a compile succeeds.
        compiled->expression.assign(pattern, syntax);
        m_pCompiled = compiled;
        return true;
    }
    catch (const std::exception& error)
    {
        m_Error = error.what();
        return false;
    }
}

bool CBoundedRegex::IsValid() const
{
    return m_pCompiled != nullptr;
}

bool CBoundedRegex::Match(const std::string& text, std::vector<std::string>* groups) const
{
    return Run(text, groups, true);
}

bool CBoundedRegex::Search(const std::string& text, std::vector<std::string>* groups) const
{
    return Run(text, groups, false);
}

bool CBoundedRegex::Run(const std::string& text, std::vector<std::string>* groups, bool whole) const
{
    // The vector is cleared first, so a miss, an invalid object or a stopped run all hand back an
    // empty vector.
    if (groups)
        groups->clear();
    if (!m_pCompiled)
        return false;
    try
    {
        boost::smatch match;
        const bool found = whole ? boost::regex_match(text, match, m_pCompiled->expression)
                                 : boost::regex_search(text, match, m_pCompiled->expression);
        // Entry 0 is the whole match, then one entry per capture group in order; a group that took
        // no part gives an empty string.
        if (found && groups)
            for (const auto& group : match)
                groups->push_back(group.str());
        return found;
    }
    catch (const std::exception& error)
    {
        // The complexity or memory limit of the matcher.
        m_Error = error.what();
        // m_bStopped stays set until the next Assign, so callers can tell a run that was cut short
        // from a plain miss.
        m_bStopped = true;
        return false;
    }
}
