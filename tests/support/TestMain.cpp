// Test entry point for every test binary: points HOME and the XDG folders at a
// fresh temporary folder so no test reads or writes the real user's files, and
// removes that folder afterwards. Checks the shared session a test leaves
// behind (TestSession.h). Like the program, it stops every worker before the
// globals are destroyed.
#include "platform/Worker.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Failures a test leaves in the shared session are the test's own.
    ::testing::UnitTest::GetInstance()->listeners().Append(NewSessionChecksForTest());
    TestEnv::UseTemporaryHome();
    int rc = RUN_ALL_TESTS();
    // The program's clean-exit step: no worker outlives the globals it uses.
    StopAllWorkers();
    TestEnv::RemoveTemporaryHome();
    return rc;
}
