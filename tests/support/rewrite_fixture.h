// A RewriteState with one block loaded, for tests that call the rewriter's
// operations directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "byte_builder.h"
#include "common/split_settings.h"
#include "quake2/rewrite_state.h"
#include "scratch.h"

// It works in a scratch directory of its own, since level boundaries create
// and move files in the current directory.
struct RewriteFixture {
    ScratchDir dir;
    std::string previous_dir;
    SplitSettings options;
    std::unique_ptr<RewriteState> state = std::make_unique<RewriteState>();
    RewriteState& st = *state;

    explicit RewriteFixture(int show_timer = 0, int slow_motion = 0) {
        options.show_timer = show_timer;
        options.slow_motion = slow_motion;
        start_rewrite_state(st, &options);
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) previous_dir = cwd;
        if (chdir(dir.path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir.path;
    }
    ~RewriteFixture() {
        if (st.output_file != nullptr) discard_temp_file(st.temp);
        if (!previous_dir.empty() && chdir(previous_dir.c_str()) != 0) ADD_FAILURE() << "cannot go back";
    }
    RewriteFixture(const RewriteFixture&) = delete;
    RewriteFixture& operator=(const RewriteFixture&) = delete;

    // Puts `block` in the InputBlock and prepares the OutputBlock, as the
    // block loop does before a walk.
    void load(const Bytes& block) {
        std::memcpy(st.input.bytes, block.data(), block.size());
        st.block_length = static_cast<int32_t>(block.size());
        set_output_length(st, st.block_length);
        st.write_pos = LENGTH_FIELD_SIZE;
        st.read_pos = 0;
        st.frame_seen = 0;
        st.entities_end = 0;
    }

    Bytes written() const {
        return Bytes(st.output.bytes + LENGTH_FIELD_SIZE, st.output.bytes + st.write_pos);
    }
    Bytes input_bytes() const { return Bytes(st.input.bytes, st.input.bytes + st.block_length); }
    int32_t length_field() const { return output_length(st); }
};
