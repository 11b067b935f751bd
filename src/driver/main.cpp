#include <cstdio>

#include "driver/options.h"

int main(int argc, char** argv) {
    int status = run_dorvanel(argc, argv);
    std::fflush(stdout);
    return status;
}
