#include "quake2/block_loop.h"

#include "common/exit_status.h"

int split_quake2_demo(FILE* input, const Options& options) {
    (void)input;
    (void)options;
    return EXIT_STATUS_OK;
}
