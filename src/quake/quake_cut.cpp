#include "quake/quake_cut.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/cut_output.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "quake/quake_block_walk.h"
#include "quake/quake_messages.h"
#include "quake/quake_split.h"

namespace {

// The client's counters of the monsters killed and the secrets found,
// which the messages 27 and 28 count up.
constexpr int STAT_SECRETS = 13;
constexpr int STAT_MONSTERS = 14;

constexpr size_t SLOTS = 256;  // a byte numbers light styles, players and stats

// What the client keeps of the messages before the cut. Light styles,
// names, frags, colours, the CD track and the view entity are kept as the
// latest message that set them, byte for byte; stats as their values.
struct ClientState {
    std::string light_styles[SLOTS];
    std::string names[SLOTS];
    std::string frags[SLOTS];
    std::string colours[SLOTS];
    bool has_stat[SLOTS] = {};
    int32_t stats[SLOTS] = {};
    std::string cd_track;
    std::string view;
};

// The protocol in force while the level's messages are read: a server info
// or a version message sets it.
struct Protocol {
    int32_t protocol = QUAKE_PROTOCOL_ID;
    uint32_t flags = 0;
};

// Steps over the block's messages, handing each (its code, its start and
// end) to `visit`. Returns where the walk ended: the block's length, or the
// start of a message it cannot step over.
template <typename Visit>
size_t walk_messages(Protocol& protocol, const uint8_t* messages, size_t length, Visit&& visit) {
    size_t pos = 0;
    while (pos < length) {
        uint8_t code = messages[pos];
        size_t end = quake_message_end(messages, length, pos, protocol.protocol, protocol.flags);
        if (end == 0) return pos;
        if (code == QUAKE_SVC_SERVER_INFO) {
            QuakeServerInfo info;
            read_quake_server_info(messages, length, pos, info);
            protocol.protocol = info.protocol;
            protocol.flags = info.protocol_flags;
        } else if (code == QUAKE_SVC_VERSION) {
            int32_t version = read_le32_signed(messages + pos + 1);
            if (!is_known_quake_protocol(version)) return pos;
            protocol.protocol = version;
        }
        visit(code, pos, end);
        pos = end;
    }
    return pos;
}

float float_at(const uint8_t* p) {
    uint32_t bits = read_le32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void take_state(ClientState& state, const uint8_t* messages, uint8_t code, size_t start, size_t end) {
    std::string message(reinterpret_cast<const char*>(messages + start), end - start);
    uint8_t slot = end - start > 1 ? messages[start + 1] : 0;
    switch (code) {
    case QUAKE_SVC_LIGHT_STYLE: state.light_styles[slot] = message; break;
    case QUAKE_SVC_UPDATE_NAME: state.names[slot] = message; break;
    case QUAKE_SVC_UPDATE_FRAGS: state.frags[slot] = message; break;
    case QUAKE_SVC_UPDATE_COLORS: state.colours[slot] = message; break;
    case QUAKE_SVC_CD_TRACK: state.cd_track = message; break;
    case QUAKE_SVC_SET_VIEW: state.view = message; break;
    case QUAKE_SVC_UPDATE_STAT:
        state.has_stat[slot] = true;
        state.stats[slot] = read_le32_signed(messages + start + 2);
        break;
    case QUAKE_SVC_KILLED_MONSTER:
        state.has_stat[STAT_MONSTERS] = true;
        ++state.stats[STAT_MONSTERS];
        break;
    case QUAKE_SVC_FOUND_SECRET:
        state.has_stat[STAT_SECRETS] = true;
        ++state.stats[STAT_SECRETS];
        break;
    default: break;
    }
}

// The messages that give the client `state`.
std::vector<std::string> state_messages(const ClientState& state) {
    std::vector<std::string> out;
    if (!state.cd_track.empty()) out.push_back(state.cd_track);
    if (!state.view.empty()) out.push_back(state.view);
    for (const std::string* table : {state.light_styles, state.names, state.frags, state.colours}) {
        for (size_t i = 0; i < SLOTS; ++i) {
            if (!table[i].empty()) out.push_back(table[i]);
        }
    }
    for (size_t i = 0; i < SLOTS; ++i) {
        if (!state.has_stat[i]) continue;
        uint8_t message[6] = {QUAKE_SVC_UPDATE_STAT, static_cast<uint8_t>(i)};
        write_le32(message + 2, static_cast<uint32_t>(state.stats[i]));
        out.emplace_back(reinterpret_cast<const char*>(message), sizeof message);
    }
    return out;
}

struct CutWork {
    uint8_t block[QUAKE_BLOCK_HEADER_SIZE + QUAKE_MAX_BLOCK_LENGTH];
    ClientState state;
};

// A block of `messages`, with the view angles of `angles_from` (a block
// header).
void put_block(CutOutput& out, const uint8_t* angles_from, const std::string& messages) {
    uint8_t header[QUAKE_BLOCK_HEADER_SIZE];
    write_le32(header, static_cast<uint32_t>(messages.size()));
    std::memcpy(header + 4, angles_from + 4, 12);
    put(out, header, sizeof header);
    put(out, reinterpret_cast<const uint8_t*>(messages.data()), messages.size());
}

void put_state_blocks(CutOutput& out, const uint8_t* angles_from, const ClientState& state) {
    std::string block;
    for (const std::string& message : state_messages(state)) {
        if (!block.empty() && block.size() + message.size() > QUAKE_CUT_STATE_BLOCK_MAX) {
            put_block(out, angles_from, block);
            block.clear();
        }
        block += message;
    }
    if (!block.empty()) put_block(out, angles_from, block);
}

// Reads the next block into `block`: false at the end of the level or at a
// damaged length or a cut block.
bool read_block(FILE* level, uint8_t* block, int32_t& length) {
    if (std::fread(block, 1, QUAKE_BLOCK_HEADER_SIZE, level) != QUAKE_BLOCK_HEADER_SIZE) return false;
    length = read_le32_signed(block);
    if (length < 0 || length > QUAKE_MAX_BLOCK_LENGTH) return false;
    return std::fread(block + QUAKE_BLOCK_HEADER_SIZE, 1, static_cast<size_t>(length), level) ==
           static_cast<size_t>(length);
}

// The first pass: the index of the block that holds the last sign-on
// stage before the first entity update, -1 when there is none.
int64_t find_sign_on_end(FILE* level, CutWork& work) {
    Protocol protocol;
    int64_t sign_on_end = -1;
    int32_t length = 0;
    for (int64_t index = 0; read_block(level, work.block, length); ++index) {
        bool update = false;
        walk_messages(protocol, work.block + QUAKE_BLOCK_HEADER_SIZE, static_cast<size_t>(length),
                      [&](uint8_t code, size_t, size_t) {
                          if (code == QUAKE_SVC_SIGNON_NUM && !update) sign_on_end = index;
                          if (code & QUAKE_ENTITY_UPDATE_BIT) update = true;
                      });
        if (update) break;
    }
    return sign_on_end;
}

}  // namespace

QuakeCutResult cut_quake_level_file(const char* level_path, FILE* out_file, const SplitSettings& settings) {
    std::unique_ptr<CutWork> work(new (std::nothrow) CutWork);
    FILE* level = open_file_for_reading(level_path);
    if (work == nullptr || level == nullptr) {
        if (level != nullptr) std::fclose(level);
        return QuakeCutResult::failed;
    }
    static const uint8_t header_line[3] = {'-', '1', '\n'};
    uint8_t line[3];
    bool read_ok = std::fread(line, 1, sizeof line, level) == sizeof line;
    int64_t sign_on_end = read_ok ? find_sign_on_end(level, *work) : -1;
    read_ok = read_ok && seek_file(level, sizeof line) == 0;

    CutOutput out;
    out.file = out_file;
    put(out, header_line, sizeof header_line);
    Protocol protocol;
    bool has_clock = false;
    double clock = 0;
    bool any_kept = false;
    bool cut_before = false;  // frames after the sign-on were cut away before the span
    int32_t length = 0;
    bool stopped = false;
    for (int64_t index = 0; read_ok && read_block(level, work->block, length); ++index) {
        // A level can be a gigabyte: a stop is looked at before each block.
        if (interrupted()) {
            stopped = true;
            break;
        }
        uint8_t* messages = work->block + QUAKE_BLOCK_HEADER_SIZE;
        size_t size = static_cast<size_t>(length);
        if (index <= sign_on_end) {
            // Kept, its time messages outside the span dropped.
            std::string kept;
            size_t walked = walk_messages(protocol, messages, size, [&](uint8_t code, size_t start, size_t end) {
                take_state(work->state, messages, code, start, end);
                if (code == QUAKE_SVC_TIME && !within_span(settings, float_at(messages + start + 1))) return;
                kept.append(reinterpret_cast<const char*>(messages + start), end - start);
            });
            kept.append(reinterpret_cast<const char*>(messages + walked), size - walked);
            if (kept.size() == size) {
                put(out, work->block, QUAKE_BLOCK_HEADER_SIZE + size);
            } else if (!kept.empty()) {
                put_block(out, work->block, kept);
            }
            continue;
        }
        // A frame: its clock is its first time message.
        bool block_has_time = false;
        Protocol after = protocol;
        walk_messages(after, messages, size, [&](uint8_t code, size_t start, size_t) {
            if (code != QUAKE_SVC_TIME || block_has_time) return;
            double time = float_at(messages + start + 1);
            if (!std::isfinite(time)) return;
            block_has_time = true;
            has_clock = true;
            clock = time;
        });
        bool kept = has_clock && within_span(settings, clock);
        if (!kept) {
            if (!any_kept) {
                cut_before = true;
                walk_messages(protocol, messages, size, [&](uint8_t code, size_t start, size_t end) {
                    take_state(work->state, messages, code, start, end);
                });
            }
            protocol = after;
            continue;
        }
        protocol = after;
        if (!any_kept && cut_before) put_state_blocks(out, work->block, work->state);
        any_kept = true;
        put(out, work->block, QUAKE_BLOCK_HEADER_SIZE + size);
    }
    bool failed = std::ferror(level) != 0;
    std::fclose(level);
    if (!finish(out) || failed || stopped) return QuakeCutResult::failed;
    return any_kept ? QuakeCutResult::written : QuakeCutResult::missed;
}
