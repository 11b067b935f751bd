// Writes the sample demo: make_sample <path>
#include <cstdio>

#include "sample_demo.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: make_sample <path>\n");
        return 1;
    }
    Bytes demo = two_level_sample_demo();
    // Binary mode keeps 0x0A bytes from gaining a carriage return on Windows.
    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(demo.data(), 1, demo.size(), f) != demo.size()) {
        std::printf("cannot write %s\n", argv[1]);
        return 1;
    }
    // Closing flushes what is still buffered, so a late write failure also gives status 1.
    return std::fclose(f) == 0 ? 0 : 1;
}
