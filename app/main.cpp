// Tarnwell entry point. The application window is not built yet; until it is,
// the program says so plainly instead of pretending to run.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc; (void)argv;
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("Tarnwell: the application window is not available in this build yet.\n"
           "The session model, signal processing and sound library are built and tested;\n"
           "run 'bash scripts/test.sh' to exercise them.\n");
    return 0;
}
