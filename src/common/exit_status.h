// Exit statuses of the program.
#pragma once

enum ExitStatus : int {
    EXIT_STATUS_OK = 0,
    EXIT_STATUS_CANNOT_OPEN = 1,           // an input cannot be opened or read, no path was given, or the output folder is unusable
    EXIT_STATUS_WRITE_FAILED = 2,          // a level file could not be written or named
    EXIT_STATUS_UNSUPPORTED_PROTOCOL = 3,  // a Quake 2 demo in a protocol we cannot rewrite
    EXIT_STATUS_BAD_EXTENSION = 4,         // the name ends in neither "dem" nor "dm2"
    EXIT_STATUS_OUTPUT_LOST = 5,           // all else went well, but standard output could not be written
    EXIT_STATUS_INTERRUPTED = 130,         // stopped by Ctrl-C or SIGTERM (128 + SIGINT, as shells report it)
};
