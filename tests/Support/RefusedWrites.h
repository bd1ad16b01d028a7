#pragma once

#include <windows.h>

// For its lifetime the product's registry writes and the log's own folder refuse as for a standard
// user, as far as the list names them ("HKLM", "HKCU", "LOG"; see IsWriteRefusedForTests). Programs
// this process starts inherit it.
class CRefusedWrites
{
public:
    explicit CRefusedWrites(const char* places) { SetEnvironmentVariableA(VariableName, places); }
    ~CRefusedWrites() { SetEnvironmentVariableA(VariableName, nullptr); }
    CRefusedWrites(const CRefusedWrites&) = delete;
    CRefusedWrites& operator=(const CRefusedWrites&) = delete;

private:
    static constexpr const char* VariableName = "DOVENMERE_TEST_REFUSE_WRITES";
};
