#include <cstdio>

#include "driver/options.h"

#ifdef _WIN32
// Arguments reach the program as typed, as the Windows console passes them:
// the MinGW runtime must not expand wildcards in them ("/?" holds one).
extern "C" {
int _dowildcard = 0;
}
#endif

int main(int argc, char** argv) {
    int status = run_dorvanel(argc, argv);
    std::fflush(stdout);
    return status;
}
