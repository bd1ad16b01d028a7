#pragma once

#include <set>
#include <string>

// The failures of a script step the program runs again and again (the proxy's Render every
// frame, an event handler at every notification): each cause, the error text with the step
// that failed, is logged the first time only. A step that fails with ever new texts is logged
// for its first MaxCauses ones, then once more to say that its further errors are not logged.
class CScriptFailureLog
{
public:
    static const size_t MaxCauses = 64;

    // stepName: how the last line names the step.
    explicit CScriptFailureLog(const std::string& stepName) : m_stepName(stepName), m_bFull(false) {}

    // True when the cause is new: the caller logs it now.
    bool IsNew(const std::string& cause);

private:
    std::string m_stepName;
    std::set<std::string> m_causes;
    bool m_bFull;
};
