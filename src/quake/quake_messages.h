// The server messages of a Quake demo block (.dem), walked one by one: the
// one place that knows their layouts.
//
// A block's message bytes (after its length field and view angles, see
// quake_block_walk.h) hold server messages back to back, with no length and
// no separator: a code byte, then a payload whose size follows from the
// code, the protocol in force and the payload's own fields. Stepping over a
// message therefore means knowing its layout to the byte; one byte wrong and
// every message after it is read from the wrong place.
//
// Field kinds, all little-endian:
//   byte, char      1 byte
//   short           2 bytes
//   long, float     4 bytes
//   text            bytes up to and including a zero byte
//   coordinate      2 bytes (a 13.3 fixed-point short) unless the protocol
//                   flags of protocol 999 say otherwise (below)
//   angle           1 byte (1/256 of a turn), likewise
//
// Three protocols are recorded by the engines in use:
//   15   id's own. Message codes 1-34; a code byte with its high bit set is
//        an entity update (the "fast update": the code's low 7 bits are its
//        first bits of flags).
//   666  the FitzQuake lineage's. The same field sizes; entity updates gain
//        two more bytes of flags (U_EXTEND1, U_EXTEND2) for alpha, scale,
//        the high bytes of frame and model numbers and a lerp time; client
//        data gains two (SU_EXTEND1, SU_EXTEND2) for the high bytes of the
//        weapon, armour and ammunition counts; sounds may carry large entity
//        and sound numbers; and messages 37 (sky box), 40 ("bf" flash),
//        41 (fog), 42 (baseline with flags), 43 (static entity with flags)
//        and 44 (static sound with a short sound number) are added.
//   999  RMQ's: as 666, but the server info carries a long of protocol
//        flags after the protocol, which set the coordinate and angle sizes
//        for the whole level: PRFL_FLOATCOORD a float, else PRFL_INT32COORD
//        a long, else PRFL_24BITCOORD a short and a byte; PRFL_FLOATANGLE a
//        float, else PRFL_SHORTANGLE a short. Other flags change no size.
//
// The layouts are those the engines' clients read. Where one client of the
// FitzQuake lineage reads a field in every protocol (the extension bytes of
// client data, the large-number bits of sounds, messages 37-44), the walk
// does too: an id server never sets those bits or sends those codes, so
// reading them costs nothing there. The entity update's bit 15 differs: in
// protocols 666 and 999 it is U_EXTEND1; in protocol 15 it marks the
// Nehahra mod's transparency fields, two floats and a third when the first
// is 2.
//
// The walk reads nothing past the block's end and allocates nothing. A
// message it cannot step over (an unknown code or temp-entity type, a server
// info of a protocol it does not know, or a field running past the block's
// end) stops the walk of that block, and the report says where; the rest of
// the block is not looked at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quake/quake_block_walk.h"

// Server message codes, in protocol order. 21 (once a binary spawn) and
// 35-36, 38-39 are not used by any of the three protocols.
enum QuakeServerMessage : uint8_t {
    QUAKE_SVC_BAD = 0,
    QUAKE_SVC_NOP = 1,
    QUAKE_SVC_DISCONNECT = 2,
    QUAKE_SVC_UPDATE_STAT = 3,
    QUAKE_SVC_VERSION = 4,
    QUAKE_SVC_SET_VIEW = 5,
    QUAKE_SVC_SOUND = 6,
    QUAKE_SVC_TIME = 7,
    QUAKE_SVC_PRINT = 8,
    QUAKE_SVC_STUFF_TEXT = 9,
    QUAKE_SVC_SET_ANGLE = 10,
    QUAKE_SVC_SERVER_INFO = 11,
    QUAKE_SVC_LIGHT_STYLE = 12,
    QUAKE_SVC_UPDATE_NAME = 13,
    QUAKE_SVC_UPDATE_FRAGS = 14,
    QUAKE_SVC_CLIENT_DATA = 15,
    QUAKE_SVC_STOP_SOUND = 16,
    QUAKE_SVC_UPDATE_COLORS = 17,
    QUAKE_SVC_PARTICLE = 18,
    QUAKE_SVC_DAMAGE = 19,
    QUAKE_SVC_SPAWN_STATIC = 20,
    QUAKE_SVC_SPAWN_BASELINE = 22,
    QUAKE_SVC_TEMP_ENTITY = 23,
    QUAKE_SVC_SET_PAUSE = 24,
    QUAKE_SVC_SIGNON_NUM = 25,
    QUAKE_SVC_CENTER_PRINT = 26,
    QUAKE_SVC_KILLED_MONSTER = 27,
    QUAKE_SVC_FOUND_SECRET = 28,
    QUAKE_SVC_SPAWN_STATIC_SOUND = 29,
    QUAKE_SVC_INTERMISSION = 30,
    QUAKE_SVC_FINALE = 31,
    QUAKE_SVC_CD_TRACK = 32,
    QUAKE_SVC_SELL_SCREEN = 33,
    QUAKE_SVC_CUTSCENE = 34,
    QUAKE_SVC_SKYBOX = 37,
    QUAKE_SVC_BF = 40,
    QUAKE_SVC_FOG = 41,
    QUAKE_SVC_SPAWN_BASELINE2 = 42,
    QUAKE_SVC_SPAWN_STATIC2 = 43,
    QUAKE_SVC_SPAWN_STATIC_SOUND2 = 44,
};

// A code byte with this bit set is an entity update.
constexpr uint8_t QUAKE_ENTITY_UPDATE_BIT = 0x80;

// Protocol 999's flags, the long after the protocol in its server info.
enum QuakeProtocolFlag : uint32_t {
    QUAKE_PRFL_SHORTANGLE = 1u << 1,
    QUAKE_PRFL_FLOATANGLE = 1u << 2,
    QUAKE_PRFL_24BITCOORD = 1u << 3,
    QUAKE_PRFL_FLOATCOORD = 1u << 4,
    QUAKE_PRFL_EDICTSCALE = 1u << 5,
    QUAKE_PRFL_ALPHASANITY = 1u << 6,
    QUAKE_PRFL_INT32COORD = 1u << 7,
};

// Entity update flags. Bits 0-6 come with the code byte, bits 8-15 in the
// byte that U_MOREBITS announces; in protocols 666 and 999, bits 16-23 in
// the byte U_EXTEND1 announces and bits 24-31 in U_EXTEND2's.
enum QuakeEntityBit : uint32_t {
    QUAKE_U_MOREBITS = 1u << 0,
    QUAKE_U_ORIGIN1 = 1u << 1,
    QUAKE_U_ORIGIN2 = 1u << 2,
    QUAKE_U_ORIGIN3 = 1u << 3,
    QUAKE_U_ANGLE2 = 1u << 4,
    QUAKE_U_STEP = 1u << 5,  // no field
    QUAKE_U_FRAME = 1u << 6,
    QUAKE_U_ANGLE1 = 1u << 8,
    QUAKE_U_ANGLE3 = 1u << 9,
    QUAKE_U_MODEL = 1u << 10,
    QUAKE_U_COLORMAP = 1u << 11,
    QUAKE_U_SKIN = 1u << 12,
    QUAKE_U_EFFECTS = 1u << 13,
    QUAKE_U_LONGENTITY = 1u << 14,
    QUAKE_U_EXTEND1 = 1u << 15,  // protocols 666 and 999
    QUAKE_U_TRANS = 1u << 15,    // protocol 15: the Nehahra mod's transparency
    QUAKE_U_ALPHA = 1u << 16,
    QUAKE_U_FRAME2 = 1u << 17,
    QUAKE_U_MODEL2 = 1u << 18,
    QUAKE_U_LERPFINISH = 1u << 19,
    QUAKE_U_SCALE = 1u << 20,
    QUAKE_U_EXTEND2 = 1u << 23,
};

// Client data flags: a short, then the bytes SU_EXTEND1 and SU_EXTEND2
// announce for bits 16-23 and 24-31.
enum QuakeClientDataBit : uint32_t {
    QUAKE_SU_VIEWHEIGHT = 1u << 0,
    QUAKE_SU_IDEALPITCH = 1u << 1,
    QUAKE_SU_PUNCH1 = 1u << 2,
    QUAKE_SU_PUNCH2 = 1u << 3,
    QUAKE_SU_PUNCH3 = 1u << 4,
    QUAKE_SU_VELOCITY1 = 1u << 5,
    QUAKE_SU_VELOCITY2 = 1u << 6,
    QUAKE_SU_VELOCITY3 = 1u << 7,
    QUAKE_SU_ITEMS = 1u << 9,       // the items long is sent whether set or not
    QUAKE_SU_ONGROUND = 1u << 10,   // no field
    QUAKE_SU_INWATER = 1u << 11,    // no field
    QUAKE_SU_WEAPONFRAME = 1u << 12,
    QUAKE_SU_ARMOR = 1u << 13,
    QUAKE_SU_WEAPON = 1u << 14,
    QUAKE_SU_EXTEND1 = 1u << 15,
    QUAKE_SU_WEAPON2 = 1u << 16,
    QUAKE_SU_ARMOR2 = 1u << 17,
    QUAKE_SU_AMMO2 = 1u << 18,
    QUAKE_SU_SHELLS2 = 1u << 19,
    QUAKE_SU_NAILS2 = 1u << 20,
    QUAKE_SU_ROCKETS2 = 1u << 21,
    QUAKE_SU_CELLS2 = 1u << 22,
    QUAKE_SU_EXTEND2 = 1u << 23,
    QUAKE_SU_WEAPONFRAME2 = 1u << 24,
    QUAKE_SU_WEAPONALPHA = 1u << 25,
};

// Sound flags, the byte after the code.
enum QuakeSoundBit : uint8_t {
    QUAKE_SND_VOLUME = 1u << 0,
    QUAKE_SND_ATTENUATION = 1u << 1,
    QUAKE_SND_LARGEENTITY = 1u << 3,  // entity a short and channel a byte, not both in one short
    QUAKE_SND_LARGESOUND = 1u << 4,   // sound number a short, not a byte
};

// Flags of the baselines with flags (codes 42 and 43), the byte after the
// entity number or code.
enum QuakeBaselineBit : uint8_t {
    QUAKE_B_LARGEMODEL = 1u << 0,
    QUAKE_B_LARGEFRAME = 1u << 1,
    QUAKE_B_ALPHA = 1u << 2,
};

// Temp-entity types (code 23), the byte after the code. Types 5, 6, 9 and
// 13 are beams: an entity short and two points; 12 is a point and two
// colour bytes; every other type is a point.
enum QuakeTempEntity : uint8_t {
    QUAKE_TE_SPIKE = 0,
    QUAKE_TE_SUPERSPIKE = 1,
    QUAKE_TE_GUNSHOT = 2,
    QUAKE_TE_EXPLOSION = 3,
    QUAKE_TE_TAREXPLOSION = 4,
    QUAKE_TE_LIGHTNING1 = 5,
    QUAKE_TE_LIGHTNING2 = 6,
    QUAKE_TE_WIZSPIKE = 7,
    QUAKE_TE_KNIGHTSPIKE = 8,
    QUAKE_TE_LIGHTNING3 = 9,
    QUAKE_TE_LAVASPLASH = 10,
    QUAKE_TE_TELEPORT = 11,
    QUAKE_TE_EXPLOSION2 = 12,
    QUAKE_TE_BEAM = 13,
};

// Why a walk stopped before its block's end.
enum QuakeWalkStop : int {
    QUAKE_WALK_AT_END = 0,               // it did not: every message was stepped over
    QUAKE_WALK_CUT = 1,                  // the block ends inside the message
    QUAKE_WALK_UNKNOWN_CODE = 2,         // no protocol has a message of this code
    QUAKE_WALK_UNKNOWN_TEMP_ENTITY = 3,  // a temp entity of a type no protocol has
    QUAKE_WALK_UNKNOWN_PROTOCOL = 4,     // a server info or version of another protocol
};

// The figures of the status bar the walk follows, as the client keeps them
// in its stats: updated by svc_updatestat (STAT_TOTALSECRETS 11,
// STAT_TOTALMONSTERS 12, STAT_SECRETS 13, STAT_MONSTERS 14) and counted on
// by svc_killedmonster (27) and svc_foundsecret (28), which the game sends
// alone, with no stat update after them.
enum QuakeTally : int { QUAKE_KILLS = 0, QUAKE_MONSTERS = 1, QUAKE_SECRETS = 2, QUAKE_TOTAL_SECRETS = 3 };
constexpr int QUAKE_TALLIES = 4;

struct QuakeTallies {
    bool known[QUAKE_TALLIES] = {};  // an update or a message told it
    int32_t value[QUAKE_TALLIES] = {};
};

// A scoreboard slot is a byte below the server info's maxclients, itself a
// byte; names are kept to the 31 bytes the clients of the FitzQuake lineage
// keep (the servers send 15 at most).
constexpr int QUAKE_PLAYER_SLOTS = 255;
constexpr size_t QUAKE_NAME_MAX = 31;

// The level's scoreboard as the client holds it: names (svc_updatename, 13)
// and frags (svc_updatefrags, 14) by slot, and the view entity (svc_setview,
// 5), whose slot is the entity's number less one. A player who leaves is
// sent an empty name; a slot named again is a new player.
struct QuakeScoreboard {
    uint8_t max_clients = 0;  // the server info's: slots from it on are refused, as the clients refuse them
    QuakeTallies tallies;               // as they stand
    QuakeTallies tallies_at_completion;  // as they stood at the level's completion
    bool has_view_slot = false;  // the first view entity that is a player's
    int32_t view_slot = 0;
    uint8_t name_length[QUAKE_PLAYER_SLOTS] = {};  // 0: the slot has no name
    int16_t frags[QUAKE_PLAYER_SLOTS] = {};
    // Only the first name_length[slot] bytes of a slot are ever read, so the
    // names are not cleared when a level begins (levels can be tiny and
    // many).
    char names[QUAKE_PLAYER_SLOTS][QUAKE_NAME_MAX];
};

// What the walk carries from block to block of one recording: the protocol
// and the level's clock. A server info sets the protocol and its flags and
// begins a level: the clock is unknown again and the level not completed.
struct QuakeMessageWalk {
    int32_t protocol = QUAKE_PROTOCOL_ID;
    uint32_t protocol_flags = 0;  // protocol 999's; 0 in the others
    // The level's clock: the server time the last time message carried.
    bool has_clock = false;
    float clock = 0.0f;
    // The level's completion: its first intermission or finale message.
    bool completed = false;
    QuakeScoreboard scoreboard;
};

// A server-info message (code 11): the protocol, for protocol 999 the
// protocol flags, maxclients, the game type (0 cooperative, 1 deathmatch),
// the level title, then the model names up to an empty one (the first is
// the map, "maps/<map>.bsp") and the sound names up to an empty one.
// Offsets are from the start of the messages the message was found in.
struct QuakeServerInfo {
    int32_t protocol = 0;
    uint32_t protocol_flags = 0;
    uint8_t max_clients = 0;
    uint8_t game_type = 0;
    size_t title_offset = 0;  // the title's first byte; its zero byte ends it
    size_t title_length = 0;
    size_t first_model_offset = 0;  // 0 length when the list is empty
    size_t first_model_length = 0;
    int model_count = 0;
    int sound_count = 0;
    size_t end = 0;  // the offset after the message
};

// What one block's walk found. A server info begins a level, so the times,
// the completion and the cutscene reported are those that follow the
// block's last server info; what came before it belonged to the level it
// ended. (The engines send a server info after a few prints and stuff
// texts at most, so in practice nothing is lost.)
struct QuakeMessageReport {
    // Time messages: how many, and the first and the last value.
    int time_count = 0;
    float first_time = 0.0f;
    float last_time = 0.0f;

    // The level's completion, when it came in this block: the first
    // intermission (30) or finale (31) message since the level began, with
    // its offset and the clock then (unknown when no time message came
    // before it in the level). A cutscene (34) is no completion: mods open
    // levels with camera cutscenes.
    bool completion = false;
    uint8_t completion_code = 0;
    size_t completion_offset = 0;
    bool completion_has_clock = false;
    float completion_time = 0.0f;
    bool cutscene = false;  // a cutscene message came in the block

    // The block's server info, the last when there were more.
    bool has_server_info = false;
    size_t server_info_offset = 0;  // its code byte
    QuakeServerInfo server_info;

    // Where the walk ended: `end` is the block's length when every message
    // was stepped over; otherwise `stop` says why and `end` is the offset of
    // the message's code byte, `stop_code` that byte.
    QuakeWalkStop stop = QUAKE_WALK_AT_END;
    size_t end = 0;
    uint8_t stop_code = 0;
};

// What the protocol in force makes of the fields whose size it decides:
// protocol 999's flags decide its coordinate and angle sizes; the flags of
// a server info of another protocol are 0.
struct QuakeDialect {
    size_t coord;
    size_t angle;
    bool extended;  // protocols 666 and 999: the extension bytes of entity updates
};
QuakeDialect quake_dialect(int32_t protocol, uint32_t flags);

// True for protocols 15, 666 and 999.
bool is_known_quake_protocol(int32_t protocol);

// Starts a walk at the start of a recording: protocol 15 until a server
// info says otherwise, no clock.
void begin_quake_message_walk(QuakeMessageWalk& walk);

// Walks the `length` message bytes of one block in the protocol of `walk`,
// which carries the protocol and the level's clock on to the next block,
// and fills `report` afresh.
void walk_quake_messages(QuakeMessageWalk& walk, const uint8_t* messages, size_t length,
                         QuakeMessageReport& report);

// Reads the server-info message whose code byte is at `pos` of the `length`
// bytes at `messages`. Returns QUAKE_WALK_AT_END when the whole message lies
// within them, QUAKE_WALK_CUT when it does not (the fields read so far are
// filled in), QUAKE_WALK_UNKNOWN_PROTOCOL for a protocol other than 15,
// 666 and 999 (only the protocol is filled in).
QuakeWalkStop read_quake_server_info(const uint8_t* messages, size_t length, size_t pos,
                                     QuakeServerInfo& info);

// Where the message whose code byte is at `pos` of the `length` bytes at
// `messages` ends, read in `protocol` with `flags` (protocol 999's, 0 in the
// others): the offset after it, or 0 when it cannot be stepped over (the
// block cuts it off, its code or temp-entity type is unknown). A server
// info is stepped over whole; what it and a version message change of the
// protocol is for the caller to take.
size_t quake_message_end(const uint8_t* messages, size_t length, size_t pos, int32_t protocol, uint32_t flags);

// The engines' name of a message code ("svc_time"), or "?" for a code no
// protocol has; every code of 128 and above is "fast update".
const char* quake_message_name(uint8_t code);
