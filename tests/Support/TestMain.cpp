// The main of every test program that has none of its own.
#include "TestProgramGuard.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    InstallTestProgramGuard();
    return RUN_ALL_TESTS();
}
