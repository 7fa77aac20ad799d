// Library files come from disk and may be damaged or hand-edited: any bytes
// must load without crashing, and what loads must save and load back the same.
#include "library/LibraryFile.h"
#include "library/SFXLibrary.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string s_path = "/tmp/fuzz_libraryfile_" + std::to_string(getpid()) + ".twlib";
    auto write = [](const void* bytes, size_t n) {
        FILE* f = fopen(s_path.c_str(), "wb");
        if (!f)
            return false;
        fwrite(bytes, 1, n, f);
        return fclose(f) == 0;
    };
    if (!write(data, size))
        return 0;
    SFXLibrary lib;
    if (LoadLibrary(s_path, lib)) {
        const std::string once = LibraryFileText(lib);
        if (write(once.data(), once.size())) {
            SFXLibrary again;
            LoadLibrary(s_path, again);
            if (LibraryFileText(again) != once)
                abort();
        }
    }
    return 0;
}
