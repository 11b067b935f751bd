#include "quake2/message_walker.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/console.h"
#include "common/exit_status.h"
#include "quake2/block_io.h"
#include "quake2/entity_delta.h"
#include "quake2/rules.h"

namespace {

// Payload bytes after the type byte, by temp-entity type (the mission packs
// use types 29 to 55; 32 was never used).
constexpr int8_t TEMP_ENTITY_PAYLOAD[] = {
    7,  7,  7,  12, 7,  6,  6,  6,  6,  7,   // 0-9
    9,  12, 7,  7,  7,  9,  14, 6,  6,  14,  // 10-19
    6,  6,  6,  12, 20, 9,  7,  12, 6,  9,   // 20-29
    7,  12, -1, 16, 12, 6,  8,  13, 14, 14,  // 30-39
    13, 12, 7,  7,  7,  6,  7,  6,  6,  6,   // 40-49
    8,  6,  6,  6,  6,  7,                   // 50-55
};
constexpr int TEMP_ENTITY_TYPES = sizeof TEMP_ENTITY_PAYLOAD;

// Type 40 (the mission pack's widow beam out) carries an entity number and
// an origin, and 4 bytes more unless its first two payload bytes are FF FF.
constexpr uint8_t TE_WIDOWBEAMOUT = 40;
constexpr int32_t TE_WIDOWBEAMOUT_LONG = 17;

// Sound flags and their fields, in the order the fields follow.
struct SoundField {
    uint8_t flag;
    int32_t bytes;
};
constexpr SoundField SOUND_FIELDS[] = {
    {0x01, 1},  // volume
    {0x02, 1},  // attenuation
    {0x10, 1},  // time offset
    {0x08, 2},  // entity and channel
    {0x04, 6},  // position
};

constexpr uint8_t NOP_BYTE = SVC_NOP;
constexpr int32_t DOWNLOAD_REPLACEMENT = 4;

void copy_temp_entity(RewriteState& st) {
    uint8_t type = peek_u8(st, st.read_pos + 1);
    copy_bytes(st, 2);
    int32_t payload = temp_entity_payload(type);
    if (payload < 0) {
        // The game would drop the connection here; we report it and read the
        // rest of the block on from the byte after the type.
        console_note("CL_ParseTEnt: bad type=%d\n", type);
        dump_block_once(st);
        return;
    }
    if (type == TE_WIDOWBEAMOUT &&
        !(peek_u8(st, st.read_pos) == 0xFF && peek_u8(st, st.read_pos + 1) == 0xFF)) {
        payload = TE_WIDOWBEAMOUT_LONG;
    }
    copy_bytes(st, payload);
}

void copy_layout(RewriteState& st) {
    bool terminated;
    int32_t length = text_length_at(st, st.read_pos + 1, terminated);
    const uint8_t* text = st.input.bytes + st.read_pos + 1;
    if (layout_is_written(st, text, length)) {
        copy_bytes(st, length + 2);
    } else {
        drop_bytes(st, length + 2);
    }
}

void copy_sound(RewriteState& st) {
    uint8_t flags = peek_u8(st, st.read_pos + 1);
    copy_bytes(st, 3);
    for (const SoundField& field : SOUND_FIELDS) {
        if (flags & field.flag) copy_bytes(st, field.bytes);
    }
}

// "cmd ..." makes the playing client send commands to a server it does not
// have; "precache ..." carries the server's spawn count, which means nothing
// to a demo.
void copy_stuff_text(RewriteState& st) {
    bool terminated;
    int32_t length = text_length_at(st, st.read_pos + 1, terminated);
    const uint8_t* text = st.input.bytes + st.read_pos + 1;
    size_t text_size = static_cast<size_t>(length);
    if (has_prefix_nocase(text, text_size, "cmd", 3)) {
        drop_bytes(st, length + 2);
        return;
    }
    int32_t copied_text = st.write_pos + 1;
    copy_bytes(st, length + 2);
    if (has_prefix_nocase(text, text_size, "precache", 8) && length > 9) {
        // Keep "precache", the last character (its newline) and the zero.
        std::memset(st.output.bytes + copied_text + 8, ' ', static_cast<size_t>(length - 9));
    }
}

void refuse_protocol(RewriteState& st, int32_t protocol) {
    console_note("Server data of protocol %d at offset %lld: only protocols %d to %d can be "
                "rewritten; stopping here.\n",
                protocol, static_cast<long long>(st.file_offset + st.read_pos), OLDEST_PROTOCOL,
                NEWEST_PROTOCOL);
    // A level that valid server data began keeps what was written of it;
    // blocks that no valid server data began are not a level.
    if (st.first_level) {
        discard_level_file(st);
    } else {
        close_level_file(st);
    }
    if (st.report != nullptr) {
        // Listed with its protocol; what else it holds is not read.
        int32_t rewritten = st.protocol;
        st.protocol = protocol;
        static const uint8_t none[1] = {0};
        report_level_start(st, st.file_offset - LENGTH_FIELD_SIZE, none, 0, none, 0);
        st.report->levels.back().has_frames = false;
        st.protocol = rewritten;
    }
    st.rewrite_stopped = 1;
    st.exit_status = EXIT_STATUS_UNSUPPORTED_PROTOCOL;
}

void copy_server_data(RewriteState& st) {
    int32_t code_pos = st.read_pos;
    if (bytes_left(st, code_pos) < 5) {
        // Cut off before its protocol: damage at the end of a block, not a
        // level. Dropped, so the block stays playable; the level goes on.
        drop_bytes(st, 5);
        return;
    }
    int32_t protocol = static_cast<int32_t>(peek_le(st, code_pos + 1, 4));
    if (protocol < OLDEST_PROTOCOL || protocol > NEWEST_PROTOCOL) {
        refuse_protocol(st, protocol);
        return;
    }
    level_boundary(st);
    st.protocol = protocol;

    // Code, protocol, server count, attract-loop flag. A demo played with
    // the flag set runs as a demo, not as a connection to a server.
    int32_t flag_pos = st.write_pos + 9;
    if (copy_bytes(st, 10) == 10) st.output.bytes[flag_pos] = 1;
    copy_text(st);      // game directory
    copy_bytes(st, 2);  // player number

    bool terminated;
    int32_t name_pos = st.read_pos;
    int32_t name_length = text_length_at(st, name_pos, terminated);
    if (st.report != nullptr) {
        int32_t game_pos = code_pos + 10;
        int32_t game_length = game_pos < st.block_length ? text_length_at(st, game_pos, terminated) : 0;
        report_level_start(st, st.file_offset - LENGTH_FIELD_SIZE,
                           game_pos < st.block_length ? st.input.bytes + game_pos : st.input.bytes, game_length,
                           name_pos < st.block_length ? st.input.bytes + name_pos : st.input.bytes, name_length);
    }
    st.read_pos = code_pos;
    level_report(st, st.input.bytes + name_pos, name_length);
    st.read_pos = name_pos;
    copy_bytes(st, name_length + 1);
}

// Keeps the map name, cut to fit `map_name`. A long name keeps a short
// extension (".bsp") it had, so that its level file is still named
// "<map>.dm2" rather than after a name with no '.'.
void keep_map_name(RewriteState& st, const uint8_t* name, int32_t length) {
    constexpr int32_t room = MAP_NAME_SIZE - 1;
    constexpr int32_t longest_kept_extension = 8;
    if (length <= room) {
        std::memcpy(st.map_name, name, static_cast<size_t>(length));
        st.map_name[length] = '\0';
        return;
    }
    const void* dot = std::memchr(name, '.', static_cast<size_t>(length));
    int32_t extension = dot != nullptr ? length - static_cast<int32_t>(static_cast<const uint8_t*>(dot) - name) : 0;
    if (extension > longest_kept_extension) extension = 0;
    int32_t base = room - extension;
    std::memcpy(st.map_name, name, static_cast<size_t>(base));
    std::memcpy(st.map_name + base, name + length - extension, static_cast<size_t>(extension));
    st.map_name[room] = '\0';
}

void copy_config_string(RewriteState& st) {
    copy_bytes(st, 3);
    bool terminated;
    int32_t length = text_length_at(st, st.read_pos, terminated);
    const uint8_t* text = st.input.bytes + st.read_pos;
    // Config strings name the map once a server data has begun a level.
    if (!st.first_level && has_prefix_nocase(text, static_cast<size_t>(length), "maps/", 5)) {
        keep_map_name(st, text + 5, length - 5);
        console_line("    Demo mapname: %s\n", printable(st.map_name, std::strlen(st.map_name)).c_str());
    }
    copy_bytes(st, length + 1);
}

// A download in a demo would make the playing client write files: it
// becomes no-ops.
void replace_download(RewriteState& st) {
    int32_t size = static_cast<int16_t>(peek_le(st, st.read_pos + 1, 2));
    int32_t length = 4 + (size > 0 ? size : 0);
    int32_t present = bytes_left(st, st.read_pos);
    if (present < length) st.message_cut = 1;
    if (present > length) present = length;
    int32_t replacement = present < DOWNLOAD_REPLACEMENT ? present : DOWNLOAD_REPLACEMENT;
    st.read_pos += present;
    for (int32_t i = 0; i < replacement; ++i) put_u8(st, NOP_BYTE);
    adjust_output_length(st, replacement - present);
}

void copy_frame(RewriteState& st) {
    apply_frame_rules(st);
    st.last_server_frame = static_cast<int32_t>(peek_le(st, st.read_pos + 1, 4));
    if (st.report != nullptr) report_frame(st, st.last_server_frame);
    copy_bytes(st, 9);  // code, server frame, delta frame
    if (st.protocol != OLDEST_PROTOCOL) copy_bytes(st, 1);
    uint8_t area_bits = peek_u8(st, st.read_pos);
    copy_bytes(st, 1 + area_bits);
}

}  // namespace

int32_t temp_entity_payload(uint8_t type) {
    return type < TEMP_ENTITY_TYPES ? TEMP_ENTITY_PAYLOAD[type] : -1;
}

// A message cut by the end of its block is damage: say where, since the
// player would stop reading the demo there.
static void report_cut_message(RewriteState& st, uint8_t code, int32_t code_pos) {
    st.message_cut = 0;
    console_note("Message %d at offset %lld runs past the end of its block: the demo is damaged there.\n",
                code, static_cast<long long>(st.file_offset + code_pos));
}

void walk_block(RewriteState& st) {
    st.read_pos = 0;
    st.message_cut = 0;
    while (st.read_pos < st.block_length && !st.rewrite_stopped) {
        uint8_t code = st.input.bytes[st.read_pos];
        int32_t code_pos = st.read_pos;
        switch (code) {
            case SVC_MUZZLE_FLASH:
            case SVC_MUZZLE_FLASH2:
                copy_bytes(st, 4);
                break;
            case SVC_TEMP_ENTITY:
                copy_temp_entity(st);
                break;
            case SVC_LAYOUT:
                copy_layout(st);
                break;
            case SVC_INVENTORY:
                copy_bytes(st, 513);
                break;
            case SVC_NOP:
            case SVC_DISCONNECT:
            case SVC_RECONNECT:
                copy_bytes(st, 1);
                break;
            case SVC_SOUND:
                copy_sound(st);
                break;
            case SVC_PRINT:
                copy_bytes(st, 2);  // code and print level
                copy_text(st);
                break;
            case SVC_STUFF_TEXT:
                copy_stuff_text(st);
                break;
            case SVC_SERVER_DATA:
                copy_server_data(st);
                break;
            case SVC_CONFIG_STRING:
                copy_config_string(st);
                break;
            case SVC_SPAWN_BASELINE:
                copy_spawn_baseline(st);
                break;
            case SVC_CENTER_PRINT:
                copy_bytes(st, 1);
                copy_text(st);
                break;
            case SVC_DOWNLOAD:
                replace_download(st);
                break;
            case SVC_PLAYER_INFO:
                copy_player_info(st);
                break;
            case SVC_PACKET_ENTITIES:
            case SVC_DELTA_PACKET_ENTITIES:
                copy_packet_entities(st, code);
                break;
            case SVC_FRAME:
                copy_frame(st);
                break;
            default:
                // Code 0 and codes above 20 are no messages: skip the byte and
                // try the next one as a code.
                drop_bytes(st, 1);
                break;
        }
        if (st.message_cut) report_cut_message(st, code, code_pos);
    }
}

namespace {

void note_bad_number(void* context, int32_t) {
    *static_cast<bool*>(context) = true;
}

}  // namespace

// Every case moves as walk_block's handler for the code moves `read_pos`:
// a position past the end of the block ends the walk as the clipped copy
// there does.
void find_entity_lists(const uint8_t* bytes, int32_t length, int32_t& protocol, EntityListFound found,
                       void* context) {
    int32_t pos = 0;
    while (pos < length) {
        uint8_t code = bytes[pos];
        switch (code) {
            case SVC_MUZZLE_FLASH:
            case SVC_MUZZLE_FLASH2:
                pos += 4;
                break;
            case SVC_TEMP_ENTITY: {
                uint8_t type = byte_at(bytes, length, pos + 1);
                pos += 2;
                int32_t payload = temp_entity_payload(type);
                if (payload < 0) break;
                if (type == TE_WIDOWBEAMOUT &&
                    !(byte_at(bytes, length, pos) == 0xFF && byte_at(bytes, length, pos + 1) == 0xFF)) {
                    payload = TE_WIDOWBEAMOUT_LONG;
                }
                pos += payload;
                break;
            }
            case SVC_LAYOUT:
            case SVC_STUFF_TEXT:
            case SVC_CENTER_PRINT:
                pos = after_text(bytes, length, pos + 1);
                break;
            case SVC_INVENTORY:
                pos += 513;
                break;
            case SVC_NOP:
            case SVC_DISCONNECT:
            case SVC_RECONNECT:
                pos += 1;
                break;
            case SVC_SOUND: {
                uint8_t flags = byte_at(bytes, length, pos + 1);
                pos += 3;
                for (const SoundField& field : SOUND_FIELDS) {
                    if (flags & field.flag) pos += field.bytes;
                }
                break;
            }
            case SVC_PRINT:
                pos = after_text(bytes, length, pos + 2);  // after the print level
                break;
            case SVC_SERVER_DATA: {
                if (length - pos < 5) {
                    pos += 5;
                    break;
                }
                int32_t announced = read_le32_signed(bytes + pos + 1);
                if (announced < OLDEST_PROTOCOL || announced > NEWEST_PROTOCOL) return;
                protocol = announced;
                pos = after_text(bytes, length, pos + 10);  // game directory
                pos = after_text(bytes, length, pos + 2);   // level name, after the player number
                break;
            }
            case SVC_CONFIG_STRING:
                pos = after_text(bytes, length, pos + 3);
                break;
            case SVC_SPAWN_BASELINE:
                pos = entity_delta_end(bytes, length, pos + 1);
                break;
            case SVC_DOWNLOAD: {
                int32_t size = static_cast<int16_t>(le_at(bytes, length, pos + 1, 2));
                pos += 4 + (size > 0 ? size : 0);
                break;
            }
            case SVC_PLAYER_INFO:
                pos = player_info_end(bytes, length, pos);
                break;
            case SVC_PACKET_ENTITIES:
            case SVC_DELTA_PACKET_ENTITIES: {
                bool bad_number = false;
                EntityListEnd list = measure_entity_list(bytes, length, pos + 1, note_bad_number, &bad_number);
                if (!bad_number) found(context, pos, list);
                pos = list.end;
                break;
            }
            case SVC_FRAME:
                pos += 9;
                if (protocol != OLDEST_PROTOCOL) pos += 1;
                pos += 1 + byte_at(bytes, length, pos);
                break;
            default:
                pos += 1;
                break;
        }
    }
}
