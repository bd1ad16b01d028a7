#pragma once

// Makes a test program end at once, with the exception's code as its exit code, when any of its
// threads meets an exception that nothing handles. Without it a crashed worker thread waits for
// Wine's debugger while the main thread finishes the report and exits with 0.
// Call it in main before RUN_ALL_TESTS (after InitGoogleTest). A crash filter that a test installs
// (the program's crash path) runs first while the test runs, and the program ends after it all the
// same; it is dropped when the test ends.
void InstallTestProgramGuard();
