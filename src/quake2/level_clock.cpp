#include "quake2/level_clock.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/level_selection.h"
#include "common/console.h"
#include "quake2/rewrite_state.h"

namespace {

constexpr int64_t FRAMES_IN_LAST_SECOND = 10;

// Completes the report's last level: its size, the map it ended with, and
// its completion.
void finish_level(RewriteState& st, int64_t end) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    LevelInfo& level = st.report->levels.back();
    level.size = end - level.offset;
    const char* dot = std::strchr(st.map_name, '.');
    level.map.assign(st.map_name, dot != nullptr ? static_cast<size_t>(dot - st.map_name) : std::strlen(st.map_name));
    const LevelClock& clock = st.level_clock;
    bool has_run = clock.in_freeze || clock.had_freeze;
    double start = clock.in_freeze ? clock.freeze_start : clock.last_freeze_start;
    int64_t run_end = clock.in_freeze ? clock.freeze_end_frame : clock.last_freeze_end_frame;
    level.frags.known = clock.frags_known;
    level.frags.value = clock.frags;
    if (has_run && level.has_times && level.frames - run_end < FRAMES_IN_LAST_SECOND) {
        level.completed = true;
        level.completed_time = start;
        level.frags.value = clock.in_freeze ? clock.freeze_frags : clock.last_freeze_frags;
    }
    const LevelPlayers& players = st.level_players;
    level.players.clear();
    for (int32_t client = 0; client < MAX_CLIENTS; ++client) {
        if (!players.present[client]) continue;
        LevelPlayer player;
        player.slot = client;
        player.name.assign(players.names[client], players.name_length[client]);
        level.players.push_back(std::move(player));
    }
    if (level.recorder.known && players.present[level.recorder.value]) {
        level.recorder_named = true;
        level.recorder_name.assign(players.names[level.recorder.value], players.name_length[level.recorder.value]);
    }
    // A level the span misses is not written, nor listed; the split says so
    // as it cuts, info mode here.
    if (st.options != nullptr && has_span(*st.options) && !level.has_times) {
        level.span_missed = true;
        // Of a level the list leaves out, nothing is said.
        if (st.info_only && level_selected(st.options->levels, st.level_number)) {
            std::string map = printable(level.map.data(), level.map.size(), true);
            console_note_as(NoteCode::span_missed, "%s\n", span_missed_line(st.level_number, map.c_str(), *st.options).c_str());
        }
    }
}

// A number of a layout as the game's client reads it (atoi): a sign, then
// digits up to the first other character; held within 32 bits.
int32_t layout_number(const uint8_t* text, int32_t length) {
    int32_t pos = 0;
    bool negative = false;
    if (pos < length && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
    int64_t value = 0;
    while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
        if (value <= INT32_MAX) value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The layout's tokens as the game's client reads them (COM_Parse): words
// between blanks (every byte up to 32), a quoted text as one token, a
// "//" comment to its line's end skipped.
struct LayoutTokens {
    const uint8_t* text;
    int32_t length;
    int32_t pos;
};

bool next_token(LayoutTokens& t, const uint8_t*& token, int32_t& token_length) {
    for (;;) {
        while (t.pos < t.length && t.text[t.pos] <= ' ') ++t.pos;
        if (t.pos >= t.length) return false;
        if (t.text[t.pos] == '/' && t.pos + 1 < t.length && t.text[t.pos + 1] == '/') {
            while (t.pos < t.length && t.text[t.pos] != '\n') ++t.pos;
            continue;
        }
        break;
    }
    if (t.text[t.pos] == '"') {
        int32_t start = ++t.pos;
        while (t.pos < t.length && t.text[t.pos] != '"') ++t.pos;
        token = t.text + start;
        token_length = t.pos - start;
        if (t.pos < t.length) ++t.pos;
        return true;
    }
    int32_t start = t.pos;
    while (t.pos < t.length && t.text[t.pos] > ' ') ++t.pos;
    token = t.text + start;
    token_length = t.pos - start;
    return true;
}

}  // namespace

void report_level_start(RewriteState& st, int64_t block_offset, const uint8_t* game, int32_t game_length,
                        const uint8_t* name, int32_t name_length, int32_t player_number) {
    if (st.report == nullptr) return;
    finish_level(st, block_offset);
    // The level before is complete: it goes out now, so that the report
    // holds one level whatever the demo's length.
    hand_on_levels(*st.report, 0);
    st.report->levels.emplace_back();
    LevelInfo& level = st.report->levels.back();
    level.offset = block_offset;
    level.protocol = st.protocol;
    level.has_game = true;
    level.game.assign(reinterpret_cast<const char*>(game), static_cast<size_t>(game_length > 0 ? game_length : 0));
    level.title.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(name_length > 0 ? name_length : 0));
    level.has_frames = true;
    // The client numbers of the game's clients; a server's own recording
    // has none.
    if (player_number >= 0 && player_number < MAX_CLIENTS) {
        level.recorder.known = true;
        level.recorder.value = player_number;
    }
    st.level_clock = LevelClock();
    std::memset(st.level_players.present, 0, sizeof st.level_players.present);
    std::memset(st.level_players.name_length, 0, sizeof st.level_players.name_length);
}

void report_frame(RewriteState& st, int32_t server_frame, int32_t delta_frame) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    LevelInfo& level = st.report->levels.back();
    double time = server_frame / SERVER_FRAMES_PER_SECOND;
    // With a span (--from, --to) only its frames count, as the cut keeps
    // them; the player states of the others move no freeze.
    st.level_clock.outside_span =
        st.options != nullptr && has_span(*st.options) && !within_span(span_of_level(*st.options, st.level_number), time);
    if (st.level_clock.outside_span) return;
    if (!level.has_times) level.first_time = time;
    level.has_times = true;
    level.last_time = time;
    ++level.frames;
    LevelClock& clock = st.level_clock;
    clock.has_time = true;
    clock.time = time;
    // The frame's player state starts from the one it deltas from, as the
    // game's client takes it: none (0 or less), all zero; otherwise the one
    // it keeps in that frame's place, even when that place holds another
    // frame by now (the game says "Delta frame too old" and reads on).
    clock.in_frame = true;
    clock.frame = server_frame;
    clock.frame_frags =
        delta_frame <= 0 ? 0 : clock.kept_frags[static_cast<uint32_t>(delta_frame) % FRAG_FRAMES];
}

void report_player_state(RewriteState& st, bool has_type, int32_t movement_type, bool has_frags, int32_t frags) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    LevelClock& clock = st.level_clock;
    if (has_type) clock.movement_type = movement_type;
    if (clock.in_frame) {
        // One player state a frame: the frame's frags are now known.
        clock.in_frame = false;
        if (has_frags) clock.frame_frags = frags;
        clock.kept_frags[static_cast<uint32_t>(clock.frame) % FRAG_FRAMES] = static_cast<int16_t>(clock.frame_frags);
        clock.frags_known = true;
        clock.frags = clock.frame_frags;
    }
    if (!clock.has_time || clock.outside_span) return;
    if (clock.movement_type == PM_FREEZE) {
        if (!clock.in_freeze) clock.freeze_start = clock.time;
        clock.in_freeze = true;
        clock.freeze_end_frame = st.report->levels.back().frames;
        clock.freeze_frags = clock.frags;
    } else if (clock.in_freeze) {
        clock.in_freeze = false;
        clock.had_freeze = true;
        clock.last_freeze_start = clock.freeze_start;
        clock.last_freeze_end_frame = clock.freeze_end_frame;
        clock.last_freeze_frags = clock.freeze_frags;
    }
}

void report_player_config(RewriteState& st, int32_t index, const uint8_t* text, int32_t length) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    int32_t client = index - CS_PLAYERSKINS;
    if (client < 0 || client >= MAX_CLIENTS) return;
    LevelPlayers& players = st.level_players;
    players.present[client] = length > 0;
    const void* backslash = std::memchr(text, '\\', static_cast<size_t>(length > 0 ? length : 0));
    int32_t name_length = backslash != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(backslash) - text) : length;
    if (name_length < 0) name_length = 0;
    if (name_length > static_cast<int32_t>(PLAYER_NAME_MAX)) name_length = static_cast<int32_t>(PLAYER_NAME_MAX);
    std::memcpy(players.names[client], text, static_cast<size_t>(name_length));
    players.name_length[client] = static_cast<uint8_t>(name_length);
}

void report_layout(RewriteState& st, const uint8_t* text, int32_t length) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    LevelInfo& level = st.report->levels.back();
    // "client x y <client> <score> <ping> <time>": the game's deathmatch
    // scoreboard draws one such block for each player it lists. A layout
    // without one (a help screen, a mod's scoreboard of text lines) is no
    // scoreboard, and the last one stands.
    // Most layouts (a mod's scoreboard of text lines, the timer) name no
    // client at all: one search passes them by.
    std::string_view whole(reinterpret_cast<const char*>(text), static_cast<size_t>(length > 0 ? length : 0));
    if (whole.find("client") == std::string_view::npos) return;
    LayoutTokens tokens{text, length, 0};
    const uint8_t* token;
    int32_t token_length;
    bool first = true;
    while (next_token(tokens, token, token_length)) {
        if (token_length != 6 || std::memcmp(token, "client", 6) != 0) continue;
        int32_t fields[6] = {};
        int got = 0;
        while (got < 6 && next_token(tokens, token, token_length)) fields[got++] = layout_number(token, token_length);
        if (got < 6) break;
        int32_t client = fields[2];
        // A client number the game has not is an error there: no entry.
        if (client < 0 || client >= MAX_CLIENTS) continue;
        if (first) {
            level.scores.clear();
            level.has_scores = true;
            first = false;
        }
        // As many entries as the game has clients, however long the layout.
        if (level.scores.size() >= static_cast<size_t>(MAX_CLIENTS)) continue;
        LevelScore score;
        score.client = client;
        score.score = fields[3];
        const LevelPlayers& players = st.level_players;
        if (players.present[client]) {
            score.named = true;
            score.name.assign(players.names[client], players.name_length[client]);
        }
        level.scores.push_back(std::move(score));
    }
}

void report_input_end(RewriteState& st, int64_t end) {
    finish_level(st, end);
}
