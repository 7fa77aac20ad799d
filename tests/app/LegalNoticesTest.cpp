// The notices that ship beside the program name every shared library the
// program loads: a library linked in later without its licence fails here.
#include "platform/Files.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

const char* kExe = TW_TARNWELL_EXE;

TEST(LegalNotices, NameEveryLibraryThatLddLists)
{
    int status = -1;
    const std::string ldd = TestShell::Run(std::string("ldd '") + kExe + "'", &status);
    ASSERT_EQ(status, 0) << ldd;
    const std::string exe(kExe);
    const std::string path = exe.substr(0, exe.rfind('/')) + "/resources/Legal/NOTICES.txt";
    const std::string notices = TestEnv::ReadBytes(path);
    ASSERT_FALSE(notices.empty()) << path;

    std::istringstream lines(ldd);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name.empty() || name.rfind("linux-vdso", 0) == 0)
            continue; // the kernel's, not a file
        name = name.substr(name.rfind('/') + 1);
        // Sanitizer builds link the compiler's checking runtimes, which the
        // delivered program never carries.
        if (name.rfind("libtsan", 0) == 0 || name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0 ||
            name.rfind("liblsan", 0) == 0)
            continue;
        EXPECT_NE(notices.find("  " + name + " "), std::string::npos) << name << " is not in " << path;
        checked++;
    }
    EXPECT_GT(checked, 10) << ldd;
}

} // namespace
