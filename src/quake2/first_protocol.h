// The protocol a Quake 2 demo is recorded in, read from its first server
// data, without rewriting anything: --join asks it of every input before a
// byte is written, since levels of two protocols make no one demo.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/demo_stream.h"

// Reads the first blocks of `input` from its start (at most the first
// FIRST_PROTOCOL_BLOCKS) for a server-data message and gives its protocol.
// False when none was found there: no block, damage, or a demo that opens
// with other messages for longer.
constexpr int32_t FIRST_PROTOCOL_BLOCKS = 64;
bool read_first_protocol(DemoStream& input, int32_t& protocol);
