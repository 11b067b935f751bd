#include "quake2/message_walker.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/console.h"
#include "common/exit_status.h"
#include "quake2/block_io.h"
#include "quake2/entity_delta.h"
#include "quake2/message_layouts.h"
#include "quake2/rules.h"

namespace {

// The payload bytes after the type byte, by temp-entity type, from the
// layouts of temp_entity_layouts.h.
constexpr const std::array<int8_t, TEMP_ENTITY_TYPES>& TEMP_ENTITY_PAYLOAD = TEMP_ENTITY_PAYLOADS;
static_assert(TEMP_ENTITY_PAYLOAD[0] == 7 && TEMP_ENTITY_PAYLOAD[24] == 20 && TEMP_ENTITY_PAYLOAD[32] == -1 &&
                  TEMP_ENTITY_PAYLOAD[40] == 13 && TE_STEAM_WITH_WAIT == 17,
              "the temp entities' sizes as the game reads them");

// The sizes the walk measures by, from the layouts of message_layouts.h.
constexpr int32_t MUZZLE_FLASH_BYTES = message_fixed_bytes(SVC_MUZZLE_FLASH);
constexpr int32_t INVENTORY_BYTES = 1 + INVENTORY_ITEMS * static_cast<int32_t>(listing_value_width(INVENTORY_ITEM));
constexpr int32_t SOUND_BYTES_BEFORE_FIELDS = 2 + message_field_bytes(SVC_SOUND, 0, MESSAGE_LAYOUTS[SVC_SOUND].count);
constexpr int32_t PRINT_TEXT_AT = message_first_text_at(SVC_PRINT);
constexpr int32_t CONFIG_STRING_TEXT_AT = message_first_text_at(SVC_CONFIG_STRING);
constexpr int32_t SERVER_DATA_PROTOCOL_END = 1 + message_field_bytes(SVC_SERVER_DATA, 0, 1);
constexpr int32_t SERVER_DATA_GAME_AT = message_first_text_at(SVC_SERVER_DATA);
constexpr int32_t SERVER_DATA_BETWEEN_TEXTS = message_between_texts(SVC_SERVER_DATA);
constexpr int32_t DOWNLOAD_DATA_AT = 1 + message_field_bytes(SVC_DOWNLOAD, 0, 2);
constexpr int32_t FRAME_FIELDS_BEFORE_SUPPRESS = 1 + message_field_bytes(SVC_FRAME, 0, 2);
constexpr int32_t FRAME_SUPPRESS_BYTES = message_field_bytes(SVC_FRAME, 2, 3);
static_assert(MUZZLE_FLASH_BYTES == 4 && message_fixed_bytes(SVC_MUZZLE_FLASH2) == 4 && INVENTORY_BYTES == 513 &&
                  SOUND_BYTES_BEFORE_FIELDS == 3 && PRINT_TEXT_AT == 2 && CONFIG_STRING_TEXT_AT == 3 &&
                  SERVER_DATA_PROTOCOL_END == 5 && SERVER_DATA_GAME_AT == 10 && SERVER_DATA_BETWEEN_TEXTS == 2 &&
                  DOWNLOAD_DATA_AT == 4 && FRAME_FIELDS_BEFORE_SUPPRESS == 9 && FRAME_SUPPRESS_BYTES == 1,
              "the message sizes as the game reads them");
static_assert(message_first_text_at(SVC_LAYOUT) == 1 && message_first_text_at(SVC_STUFF_TEXT) == 1 &&
                  message_first_text_at(SVC_CENTER_PRINT) == 1 && message_text_field(SVC_PRINT, 1) < 0 &&
                  message_text_field(SVC_LAYOUT, 1) < 0 && message_fixed_bytes(SVC_NOP) == 1,
              "one text, at the end, in the text messages");

constexpr int32_t DOWNLOAD_REPLACEMENT = 4;

void copy_layout(RewriteState& st) {
    bool terminated;
    int32_t length = text_length_at(st, st.read_pos + 1, terminated);
    const uint8_t* text = st.input.bytes + st.read_pos + 1;
    if (st.report != nullptr) report_layout(st, text, length);
    if (layout_is_written(st, text, length)) {
        copy_bytes(st, length + 2);
    } else {
        drop_bytes(st, length + 2);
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
    console_note_as(NoteCode::unsupported_protocol, "Server data of protocol %d at offset %lld: only protocols %d to %d can be "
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
    if (bytes_left(st, code_pos) < SERVER_DATA_PROTOCOL_END) {
        // Cut off before its protocol: damage at the end of a block, not a
        // level. Dropped, so the block stays playable; the level goes on.
        drop_bytes(st, SERVER_DATA_PROTOCOL_END);
        return;
    }
    int32_t protocol = static_cast<int32_t>(peek_le(st, code_pos + message_field_at(SVC_SERVER_DATA, 0), 4));
    if (protocol < OLDEST_PROTOCOL || protocol > NEWEST_PROTOCOL) {
        refuse_protocol(st, protocol);
        return;
    }
    level_boundary(st);
    st.protocol = protocol;

    // Code, protocol, server count, attract-loop flag. A demo played with
    // the flag set runs as a demo, not as a connection to a server.
    int32_t flag_pos = st.write_pos + SERVER_DATA_GAME_AT - 1;
    if (copy_bytes(st, SERVER_DATA_GAME_AT) == SERVER_DATA_GAME_AT) st.output.bytes[flag_pos] = 1;
    copy_text(st);                               // game directory
    copy_bytes(st, SERVER_DATA_BETWEEN_TEXTS);  // player number

    bool terminated;
    int32_t name_pos = st.read_pos;
    int32_t name_length = text_length_at(st, name_pos, terminated);
    if (st.report != nullptr) {
        int32_t game_pos = code_pos + SERVER_DATA_GAME_AT;
        int32_t game_length = game_pos < st.block_length ? text_length_at(st, game_pos, terminated) : 0;
        // The player number is a short after the game directory's zero byte.
        int32_t player_pos = game_pos + game_length + 1;
        int32_t player_number = bytes_left(st, player_pos) >= 2 ? static_cast<int16_t>(peek_le(st, player_pos, 2)) : -1;
        report_level_start(st, st.file_offset - LENGTH_FIELD_SIZE,
                           game_pos < st.block_length ? st.input.bytes + game_pos : st.input.bytes, game_length,
                           name_pos < st.block_length ? st.input.bytes + name_pos : st.input.bytes, name_length,
                           player_number);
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
    // The index follows the code; the text follows the index.
    int32_t index = static_cast<int32_t>(peek_le(st, st.read_pos + 1, CONFIG_STRING_TEXT_AT - 1));
    copy_bytes(st, CONFIG_STRING_TEXT_AT);
    bool terminated;
    int32_t length = text_length_at(st, st.read_pos, terminated);
    const uint8_t* text = st.input.bytes + st.read_pos;
    if (st.report != nullptr && index >= CS_PLAYERSKINS && index < CS_PLAYERSKINS + MAX_CLIENTS &&
        st.read_pos <= st.block_length) {
        report_player_config(st, index, text, length);
    }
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
    int32_t length = DOWNLOAD_DATA_AT + (size > 0 ? size : 0);
    int32_t present = bytes_left(st, st.read_pos);
    if (present < length) st.message_cut = 1;
    if (present > length) present = length;
    int32_t replacement = present < DOWNLOAD_REPLACEMENT ? present : DOWNLOAD_REPLACEMENT;
    st.read_pos += present;
    for (int32_t i = 0; i < replacement; ++i) put_u8(st, SVC_NOP);
    adjust_output_length(st, replacement - present);
}

// The end of the temp entity at `pos`: after its type byte when the game
// does not know the type.
[[gnu::always_inline]] inline int32_t temp_entity_end(const uint8_t* bytes, int32_t length, int32_t pos) {
    uint8_t type = byte_at(bytes, length, pos + 1);
    int32_t payload = type < TEMP_ENTITY_TYPES ? TEMP_ENTITY_PAYLOAD[type] : -1;
    if (payload < 0) return pos + 2;
    if (type == TE_STEAM && !(byte_at(bytes, length, pos + 2) == 0xFF && byte_at(bytes, length, pos + 3) == 0xFF)) {
        payload = TE_STEAM_WITH_WAIT;
    }
    return pos + 2 + payload;
}

void ignore_bad_number(void*, int32_t) {}

// message_end, inlined into the walks.
[[gnu::always_inline]] inline int32_t message_end_at(const uint8_t* bytes, int32_t length, int32_t pos,
                                                     int32_t protocol) {
    switch (bytes[pos]) {
        case SVC_MUZZLE_FLASH:
        case SVC_MUZZLE_FLASH2:
            return pos + MUZZLE_FLASH_BYTES;
        case SVC_TEMP_ENTITY:
            return temp_entity_end(bytes, length, pos);
        case SVC_LAYOUT:
        case SVC_STUFF_TEXT:
        case SVC_CENTER_PRINT:
            return after_text(bytes, length, pos + 1);
        case SVC_INVENTORY:
            return pos + INVENTORY_BYTES;
        case SVC_SOUND: {
            uint8_t flags = byte_at(bytes, length, pos + 1);
            int32_t end = pos + SOUND_BYTES_BEFORE_FIELDS;
            for (const DeltaField& field : SOUND_FIELDS) {
                if (flags & field.bit) end += delta_field_bytes(field);
            }
            return end;
        }
        case SVC_PRINT:
            return after_text(bytes, length, pos + PRINT_TEXT_AT);
        case SVC_SERVER_DATA: {
            // Protocol, server count, attract-loop flag, game directory,
            // player number, level name.
            if (length - pos < SERVER_DATA_PROTOCOL_END) return pos + SERVER_DATA_PROTOCOL_END;
            int32_t end = after_text(bytes, length, pos + SERVER_DATA_GAME_AT);
            return after_text(bytes, length, end + SERVER_DATA_BETWEEN_TEXTS);
        }
        case SVC_CONFIG_STRING:
            return after_text(bytes, length, pos + CONFIG_STRING_TEXT_AT);
        case SVC_SPAWN_BASELINE:
            return entity_delta_end(bytes, length, pos + 1);
        case SVC_DOWNLOAD: {
            int32_t size = static_cast<int16_t>(le_at(bytes, length, pos + 1, 2));
            return pos + DOWNLOAD_DATA_AT + (size > 0 ? size : 0);
        }
        case SVC_PLAYER_INFO:
            return player_info_end(bytes, length, pos);
        case SVC_PACKET_ENTITIES:
        case SVC_DELTA_PACKET_ENTITIES:
            return measure_entity_list(bytes, length, pos + 1, ignore_bad_number, nullptr).end;
        case SVC_FRAME: {
            // Code, server frame, delta frame, (from protocol 27 on) the
            // suppress count, then the area bits and their count.
            int32_t areas = pos + FRAME_FIELDS_BEFORE_SUPPRESS + (protocol != OLDEST_PROTOCOL ? FRAME_SUPPRESS_BYTES : 0);
            return areas + 1 + byte_at(bytes, length, areas);
        }
        default:
            // SVC_NOP, SVC_DISCONNECT, SVC_RECONNECT, and bytes that are no
            // message code.
            return pos + 1;
    }
}

// A message cut by the end of its block is damage: say where, since the
// player would stop reading the demo there.
void report_cut_message(RewriteState& st, uint8_t code, int32_t code_pos) {
    st.message_cut = 0;
    console_note_as(NoteCode::damaged_message, "Message %d at offset %lld runs past the end of its block: the demo is damaged there.\n",
                 code, static_cast<long long>(st.file_offset + code_pos));
}

// The messages that the rules leave as they are go to the OutputBlock in
// runs: `from` is the first input byte not yet copied, and everything from
// there to `read_pos` is copied in one piece here.
[[gnu::always_inline]] inline void copy_run(RewriteState& st, int32_t from) {
    int32_t n = st.read_pos - from;
    if (n > OUTPUT_BLOCK_SIZE - st.write_pos) n = OUTPUT_BLOCK_SIZE - st.write_pos;
    if (n <= 0) return;
    std::memcpy(st.output.bytes + st.write_pos, st.input.bytes + from, static_cast<size_t>(n));
    st.write_pos += n;
}

// The frame rules, at a frame message; the message itself is copied as it
// then is.
void note_frame(RewriteState& st) {
    apply_frame_rules(st);
    st.last_server_frame = static_cast<int32_t>(peek_le(st, st.read_pos + FRAME_SERVER_FRAME_AT, FRAME_NUMBER_BYTES));
    if (st.report != nullptr) {
        int32_t delta_pos = st.read_pos + FRAME_DELTA_FRAME_AT;
        int32_t delta_frame = bytes_left(st, delta_pos) >= FRAME_NUMBER_BYTES
                                  ? read_le32_signed(st.input.bytes + delta_pos)
                                  : static_cast<int32_t>(peek_le(st, delta_pos, FRAME_NUMBER_BYTES));
        report_frame(st, st.last_server_frame, delta_frame);
    }
}

// Rewrites the message at `read_pos` through its handler, for the messages
// that the rules drop, replace or change in the OutputBlock.
void rewrite_message(RewriteState& st, uint8_t code) {
    switch (code) {
        case SVC_LAYOUT:
            copy_layout(st);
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
        case SVC_DOWNLOAD:
            replace_download(st);
            break;
        case SVC_PLAYER_INFO:
            copy_player_info(st);
            break;
        default:
            // Code 0 and codes above 20 are no messages: skip the byte and
            // try the next one as a code.
            drop_bytes(st, 1);
            break;
    }
}

}  // namespace

int32_t temp_entity_payload(uint8_t type) {
    return type < TEMP_ENTITY_TYPES ? TEMP_ENTITY_PAYLOAD[type] : -1;
}

int32_t message_end(const uint8_t* bytes, int32_t length, int32_t pos, int32_t protocol) {
    return message_end_at(bytes, length, pos, protocol);
}

// Every message is measured by its layout; the ones that the rules leave as
// they are (most of every block) are copied in runs, and only the others go
// through a handler that copies them itself. Info mode writes no block: the
// runs are not copied. The rules still run there, since a cut stall moves
// the delta frame that the report follows the frags by.
void walk_block(RewriteState& st) {
    st.read_pos = 0;
    st.message_cut = 0;
    const uint8_t* bytes = st.input.bytes;
    const int32_t length = st.block_length;
    const bool timer = timer_on(st);
    const bool copies = st.info_only == 0;
    int32_t run_from = 0;
    while (st.read_pos < length) {
        int32_t code_pos = st.read_pos;
        uint8_t code = bytes[code_pos];
        int32_t end;
        bool cut = false;
        switch (code) {
            case SVC_FRAME:
                note_frame(st);
                end = message_end_at(bytes, length, code_pos, st.protocol);
                break;
            case SVC_PACKET_ENTITIES:
            case SVC_DELTA_PACKET_ENTITIES: {
                EntityListEnd list = take_packet_entities(st, code);
                end = list.end;
                cut = list.cut;
                break;
            }
            case SVC_TEMP_ENTITY:
                end = temp_entity_end(bytes, length, code_pos);
                if (end == code_pos + 2 && temp_entity_payload(byte_at(bytes, length, code_pos + 1)) < 0) {
                    // The game would drop the connection here; we report it and
                    // read the rest of the block on from the byte after the type.
                    console_note_as(NoteCode::bad_message, "CL_ParseTEnt: bad type=%d\n", bytes[code_pos + 1]);
                    dump_block_once(st);
                }
                break;
            case SVC_PLAYER_INFO:
                if (timer) goto handled;  // stat 13 may change
                report_player_info(st);
                end = player_info_end(bytes, length, code_pos);
                break;
            case SVC_LAYOUT:
            case SVC_STUFF_TEXT:
            case SVC_SERVER_DATA:
            case SVC_CONFIG_STRING:
            case SVC_DOWNLOAD:
            case SVC_BAD:
                goto handled;
            default:
                if (code > SVC_FRAME) goto handled;
                end = message_end_at(bytes, length, code_pos, st.protocol);
                break;
        }
        if (end > length) {
            end = length;
            cut = true;
        }
        st.read_pos = end;
        if (cut) report_cut_message(st, code, code_pos);
        continue;
    handled:
        if (copies) copy_run(st, run_from);
        rewrite_message(st, code);
        if (st.message_cut) report_cut_message(st, code, code_pos);
        if (st.rewrite_stopped) return;
        run_from = st.read_pos;
    }
    if (copies) copy_run(st, run_from);
}

namespace {

void note_bad_number(void* context, int32_t) {
    *static_cast<bool*>(context) = true;
}

}  // namespace

namespace {

// The frame rules at a plain block's frame. No report is made of a plain
// block, and the plan has the frame's number: the block is not read here.
void note_planned_frame(RewriteState& st, const BlockPlan& plan) {
    st.read_pos = plan.frame_pos;
    apply_frame_rules(st);
    st.last_server_frame = plan.server_frame;
}

}  // namespace

void apply_plain_block_rules(RewriteState& st, const BlockPlan& plan) {
    // The rules in message order: the frame rules change the state the
    // stat 13 rule reads.
    bool frame_first = plan.player_pos < 0 || plan.frame_pos < plan.player_pos;
    if (plan.frame_pos >= 0 && frame_first) note_planned_frame(st, plan);
    if (plan.stat13_pos >= 0) apply_stat13_value_rule(st, plan.stat13_pos);
    if (plan.frame_pos >= 0 && !frame_first) note_planned_frame(st, plan);
}

void rewrite_plain_block(RewriteState& st, const BlockPlan& plan) {
    st.message_cut = 0;
    int32_t run_from = 0;
    if (!plain_block_may_grow(st, plan)) {
        apply_plain_block_rules(st, plan);
    } else {
        // The stat 13 addition goes into the player info's mask: it is
        // copied through its handler.
        bool frame_first = plan.frame_pos < plan.player_pos;
        if (plan.frame_pos >= 0 && frame_first) note_planned_frame(st, plan);
        st.read_pos = plan.player_pos;
        copy_run(st, 0);
        copy_player_info(st);
        run_from = st.read_pos;
        if (plan.frame_pos >= 0 && !frame_first) note_planned_frame(st, plan);
    }
    st.entities_end = plan.entities_end;
    st.read_pos = st.block_length;
    copy_run(st, run_from);
}

// The helpers' walk: every message is measured by message_end_at, as the
// rewrite's walk measures it, so both agree on every message boundary.
void plan_block(const uint8_t* bytes, int32_t length, int32_t& protocol, EntityListFound found, void* context,
                BlockPlan& plan) {
    plan = BlockPlan();
    plan.protocol = static_cast<int16_t>(protocol);
    // Positions in a longer block would not fit the plan; such a block (a
    // server-recorded demo's first) is walked.
    bool plain = length <= PLAIN_BLOCK_MAX;
    int32_t pos = 0;
    while (pos < length) {
        uint8_t code = bytes[pos];
        int32_t end;
        switch (code) {
            case SVC_PACKET_ENTITIES:
            case SVC_DELTA_PACKET_ENTITIES: {
                bool bad_number = false;
                EntityListEnd list = measure_entity_list(bytes, length, pos + 1, note_bad_number, &bad_number);
                if (!bad_number) found(context, pos, list);
                if (bad_number || list.cut) plain = false;
                if (code == SVC_PACKET_ENTITIES && list.end_mark >= 0) {
                    plan.entities_end = static_cast<int16_t>(list.end_mark);
                }
                pos = list.end;
                continue;
            }
            case SVC_SERVER_DATA:
                plain = false;
                if (length - pos >= 5) {
                    int32_t announced = read_le32_signed(bytes + pos + 1);
                    if (announced < OLDEST_PROTOCOL || announced > NEWEST_PROTOCOL) return;
                    protocol = announced;
                }
                end = message_end_at(bytes, length, pos, protocol);
                break;
            case SVC_FRAME:
                if (plan.frame_pos >= 0) plain = false;
                plan.frame_pos = static_cast<int16_t>(pos);
                plan.server_frame =
                    static_cast<int32_t>(le_at(bytes, length, pos + FRAME_SERVER_FRAME_AT, FRAME_NUMBER_BYTES));
                end = message_end_at(bytes, length, pos, protocol);
                break;
            case SVC_PLAYER_INFO: {
                if (plan.player_pos >= 0) plain = false;
                PlayerStats stats = player_info_stats(bytes, length, pos);
                plan.player_pos = static_cast<int16_t>(pos);
                plan.stat13_pos = static_cast<int16_t>(stat_value_pos(stats, STAT_TIMER));
                plan.no_stats = stats.mask == 0;
                end = stats.end;
                break;
            }
            case SVC_TEMP_ENTITY:
                end = temp_entity_end(bytes, length, pos);
                if (end == pos + 2 && temp_entity_payload(byte_at(bytes, length, pos + 1)) < 0) plain = false;
                break;
            case SVC_CONFIG_STRING: {
                // Only a map's name is read from a config string; the rest
                // (players, scores, sounds) are copied as they are.
                end = message_end_at(bytes, length, pos, protocol);
                int32_t text = pos + CONFIG_STRING_TEXT_AT;
                if (end > length || has_prefix_nocase(bytes + text, static_cast<size_t>(end - 1 - text), "maps/", 5)) {
                    plain = false;
                }
                break;
            }
            case SVC_LAYOUT:
            case SVC_STUFF_TEXT:
            case SVC_DOWNLOAD:
            case SVC_BAD:
                plain = false;
                end = message_end_at(bytes, length, pos, protocol);
                break;
            default:
                if (code > SVC_FRAME) plain = false;
                end = message_end_at(bytes, length, pos, protocol);
                break;
        }
        if (end > length) plain = false;
        pos = end;
    }
    plan.plain = plain;
}

void find_entity_lists(const uint8_t* bytes, int32_t length, int32_t& protocol, EntityListFound found,
                       void* context) {
    BlockPlan plan;
    plan_block(bytes, length, protocol, found, context, plan);
}
