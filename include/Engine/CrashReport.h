#pragma once

#include <string>
#include <vector>

// Called just before a crash report is sent (the application records the date).
typedef void (*CrashReportSentFunction)();
extern CrashReportSentFunction OnCrashReportSending;

// Sends the report of the previous crash with the given files and ends the
// process with exit code 1.
[[noreturn]] void SendCrashReport(const std::vector<std::string>& files);
