#pragma once
// Where the program's own files (fonts, images, templates) are: $TW_RESOURCES
// when set and not empty, else the folder "resources" beside the executable.
// The folder may be missing; callers say what they could not find.
#include <string>

std::string ResourcesDir();

// The folder holding the running executable ("" when it cannot be read).
std::string ExecutableDir();
