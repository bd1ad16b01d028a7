/*
 * Reports each error cause as new once, and after MaxCauses distinct causes logs one notice and
 * reports none new.
 */
#include <Engine/Log.h>
#include <Engine/ScriptFailureLog.h>

bool CScriptFailureLog::IsNew(const std::string& cause)
{
    if (m_causes.count(cause) || m_bFull)
        return false;
    if (m_causes.size() >= MaxCauses)
    {
        m_bFull = true;
        PrintToLog(&g_Log, "Further errors of %s are not logged.\n", m_stepName.c_str());
        return false;
    }
    m_causes.insert(cause);
    return true;
}
