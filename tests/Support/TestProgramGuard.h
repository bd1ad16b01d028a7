#pragma once

// Makes a test program end at once, with the exception's code as its exit code, when any of its
// threads meets an exception that nothing handles. Without it a crashed worker thread waits for
// Wine's debugger while the main thread finishes the report and exits with 0.
// Call it in main before RUN_ALL_TESTS (after InitGoogleTest): a test that installs a crash
// filter of its own (the program's crash path) gets it back in place when the test ends.
void InstallTestProgramGuard();
