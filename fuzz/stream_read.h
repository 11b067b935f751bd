// Reading a demo stream to its end for the archive fuzz targets: the bytes
// it handed out, counted and summed, and whether it failed.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "common/demo_stream.h"

struct ReadOut {
    int64_t size = 0;
    uint32_t crc = 0;
    bool failed = false;
};

inline ReadOut read_through(DemoStream& stream) {
    static uint8_t chunk[64 * 1024];
    ReadOut out;
    for (;;) {
        size_t got = read_demo_stream(stream, chunk, sizeof chunk);
        if (got == 0) break;
        out.size += static_cast<int64_t>(got);
        out.crc = static_cast<uint32_t>(crc32(out.crc, chunk, static_cast<uInt>(got)));
    }
    out.failed = demo_stream_failed(stream);
    return out;
}
