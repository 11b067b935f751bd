// The layouts of Quake's server messages (.dem), as tables: every field of
// every message with its kind and the name the engines give it. The walk
// (quake_messages.cpp) reads the kinds to step over messages; the listing
// (quake_listing.cpp) reads the kinds and names to decode and encode them.
// A layout is written here once and nowhere else.
//
// See quake_messages.h for the field kinds and the three protocols.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "quake/quake_messages.h"

namespace quake_layout {

// The kinds of field a message is made of; what a coordinate and an angle
// take depends on the protocol (see Dialect in quake_messages.cpp).
enum Field : uint8_t { NONE, BYTE, CHAR, SHORT, LONG, FLOAT, COORD, ANGLE, TEXT };

// The part of a message after its fixed fields whose layout its own fields
// decide.
enum Tail : uint8_t {
    TAIL_NONE,
    TAIL_SOUND,             // a flags byte, then SOUND_FIELDS
    TAIL_CLIENT_DATA,       // a flags short and extension bytes, then CLIENT_DATA_FIELDS
    TAIL_TEMP_ENTITY,       // a type byte, then TEMP_ENTITY_LAYOUTS
    TAIL_FLAGGED_BASELINE,  // a flags byte, then FLAGGED_BASELINE_FIELDS
    TAIL_SERVER_INFO,       // see read_quake_server_info
};

constexpr size_t MAX_FIXED_FIELDS = 11;

struct NamedField {
    Field kind;
    std::string_view name;
};

// Consecutive fields of one name are one value of the listing, a list
// ("origin=1,2,3").
struct MessageLayout {
    const char* name = "?";
    bool known = false;  // false: no protocol has the code, the walk stops there
    uint8_t field_count = 0;
    Field fields[MAX_FIXED_FIELDS] = {};
    std::string_view field_names[MAX_FIXED_FIELDS] = {};
    Tail tail = TAIL_NONE;
};

constexpr MessageLayout message(const char* name, std::initializer_list<NamedField> fields, Tail tail = TAIL_NONE) {
    MessageLayout layout;
    layout.name = name;
    layout.known = true;
    for (NamedField field : fields) {
        layout.field_names[layout.field_count] = field.name;
        layout.fields[layout.field_count++] = field.kind;
    }
    layout.tail = tail;
    return layout;
}

constexpr size_t MESSAGE_CODES = QUAKE_SVC_SPAWN_STATIC_SOUND2 + 1;

// Every message code's layout, by code. An entity update (a code of 128 or
// more) is not in the table: see ENTITY_UPDATE_FIELDS.
constexpr std::array<MessageLayout, MESSAGE_CODES> make_layouts() {
    constexpr NamedField O = {COORD, "origin"};
    std::array<MessageLayout, MESSAGE_CODES> t{};
    t[QUAKE_SVC_BAD].name = "svc_bad";
    t[QUAKE_SVC_NOP] = message("svc_nop", {});
    t[QUAKE_SVC_DISCONNECT] = message("svc_disconnect", {});
    t[QUAKE_SVC_UPDATE_STAT] = message("svc_updatestat", {{BYTE, "stat"}, {LONG, "value"}});
    t[QUAKE_SVC_VERSION] = message("svc_version", {{LONG, "protocol"}});
    t[QUAKE_SVC_SET_VIEW] = message("svc_setview", {{SHORT, "entity"}});
    t[QUAKE_SVC_SOUND] = message("svc_sound", {}, TAIL_SOUND);
    t[QUAKE_SVC_TIME] = message("svc_time", {{FLOAT, "time"}});
    t[QUAKE_SVC_PRINT] = message("svc_print", {{TEXT, "text"}});
    t[QUAKE_SVC_STUFF_TEXT] = message("svc_stufftext", {{TEXT, "text"}});
    t[QUAKE_SVC_SET_ANGLE] = message("svc_setangle", {{ANGLE, "angles"}, {ANGLE, "angles"}, {ANGLE, "angles"}});
    t[QUAKE_SVC_SERVER_INFO] = message("svc_serverinfo", {}, TAIL_SERVER_INFO);
    t[QUAKE_SVC_LIGHT_STYLE] = message("svc_lightstyle", {{BYTE, "style"}, {TEXT, "map"}});
    t[QUAKE_SVC_UPDATE_NAME] = message("svc_updatename", {{BYTE, "player"}, {TEXT, "name"}});
    t[QUAKE_SVC_UPDATE_FRAGS] = message("svc_updatefrags", {{BYTE, "player"}, {SHORT, "frags"}});
    t[QUAKE_SVC_CLIENT_DATA] = message("svc_clientdata", {}, TAIL_CLIENT_DATA);
    // The entity times 8 plus the channel, in one short.
    t[QUAKE_SVC_STOP_SOUND] = message("svc_stopsound", {{SHORT, "entchannel"}});
    t[QUAKE_SVC_UPDATE_COLORS] = message("svc_updatecolors", {{BYTE, "player"}, {BYTE, "colors"}});
    t[QUAKE_SVC_PARTICLE] = message("svc_particle", {O, O, O, {CHAR, "dir"}, {CHAR, "dir"}, {CHAR, "dir"},
                                                     {BYTE, "count"}, {BYTE, "color"}});
    // The origin of the blow.
    t[QUAKE_SVC_DAMAGE] = message("svc_damage", {{BYTE, "armor"}, {BYTE, "blood"}, O, O, O});
    // Origin and angle come by axis.
    t[QUAKE_SVC_SPAWN_STATIC] = message(
        "svc_spawnstatic", {{BYTE, "modelindex"}, {BYTE, "frame"}, {BYTE, "colormap"}, {BYTE, "skin"},
                            {COORD, "origin1"}, {ANGLE, "angle1"}, {COORD, "origin2"}, {ANGLE, "angle2"},
                            {COORD, "origin3"}, {ANGLE, "angle3"}});
    t[QUAKE_SVC_SPAWN_BASELINE] = message(
        "svc_spawnbaseline", {{SHORT, "entity"}, {BYTE, "modelindex"}, {BYTE, "frame"}, {BYTE, "colormap"},
                              {BYTE, "skin"}, {COORD, "origin1"}, {ANGLE, "angle1"}, {COORD, "origin2"},
                              {ANGLE, "angle2"}, {COORD, "origin3"}, {ANGLE, "angle3"}});
    t[QUAKE_SVC_TEMP_ENTITY] = message("svc_temp_entity", {}, TAIL_TEMP_ENTITY);
    t[QUAKE_SVC_SET_PAUSE] = message("svc_setpause", {{BYTE, "paused"}});
    t[QUAKE_SVC_SIGNON_NUM] = message("svc_signonnum", {{BYTE, "signon"}});
    t[QUAKE_SVC_CENTER_PRINT] = message("svc_centerprint", {{TEXT, "text"}});
    t[QUAKE_SVC_KILLED_MONSTER] = message("svc_killedmonster", {});
    t[QUAKE_SVC_FOUND_SECRET] = message("svc_foundsecret", {});
    t[QUAKE_SVC_SPAWN_STATIC_SOUND] = message(
        "svc_spawnstaticsound", {O, O, O, {BYTE, "sound"}, {BYTE, "volume"}, {BYTE, "attenuation"}});
    t[QUAKE_SVC_INTERMISSION] = message("svc_intermission", {});
    t[QUAKE_SVC_FINALE] = message("svc_finale", {{TEXT, "text"}});
    t[QUAKE_SVC_CD_TRACK] = message("svc_cdtrack", {{BYTE, "track"}, {BYTE, "looptrack"}});
    t[QUAKE_SVC_SELL_SCREEN] = message("svc_sellscreen", {});
    t[QUAKE_SVC_CUTSCENE] = message("svc_cutscene", {{TEXT, "text"}});
    t[QUAKE_SVC_SKYBOX] = message("svc_skybox", {{TEXT, "name"}});
    t[QUAKE_SVC_BF] = message("svc_bf", {});
    // The fade time is in hundredths of a second.
    t[QUAKE_SVC_FOG] = message("svc_fog", {{BYTE, "density"}, {BYTE, "red"}, {BYTE, "green"}, {BYTE, "blue"},
                                           {SHORT, "time"}});
    t[QUAKE_SVC_SPAWN_BASELINE2] = message("svc_spawnbaseline2", {{SHORT, "entity"}}, TAIL_FLAGGED_BASELINE);
    t[QUAKE_SVC_SPAWN_STATIC2] = message("svc_spawnstatic2", {}, TAIL_FLAGGED_BASELINE);
    t[QUAKE_SVC_SPAWN_STATIC_SOUND2] = message(
        "svc_spawnstaticsound2", {O, O, O, {SHORT, "sound"}, {BYTE, "volume"}, {BYTE, "attenuation"}});
    return t;
}

inline constexpr std::array<MessageLayout, MESSAGE_CODES> LAYOUTS = make_layouts();

// A field that a flag bit governs: `when_set` follows when the bit is set,
// `when_clear` when not. A bit of 0 means always: `when_set` always follows.
// Where the two forms mean different things they have different names.
constexpr uint32_t ALWAYS = 0;
struct FlaggedField {
    uint32_t bit;
    Field when_set;
    Field when_clear;
    std::string_view name;
    std::string_view name_when_clear = {};  // empty: `name` in both forms
};

// An entity update's fields after its flag bytes, in their order.
inline constexpr FlaggedField ENTITY_UPDATE_FIELDS[] = {
    {QUAKE_U_LONGENTITY, SHORT, BYTE, "entity"},
    {QUAKE_U_MODEL, BYTE, NONE, "modelindex"},
    {QUAKE_U_FRAME, BYTE, NONE, "frame"},
    {QUAKE_U_COLORMAP, BYTE, NONE, "colormap"},
    {QUAKE_U_SKIN, BYTE, NONE, "skin"},
    {QUAKE_U_EFFECTS, BYTE, NONE, "effects"},
    {QUAKE_U_ORIGIN1, COORD, NONE, "origin1"},
    {QUAKE_U_ANGLE1, ANGLE, NONE, "angle1"},
    {QUAKE_U_ORIGIN2, COORD, NONE, "origin2"},
    {QUAKE_U_ANGLE2, ANGLE, NONE, "angle2"},
    {QUAKE_U_ORIGIN3, COORD, NONE, "origin3"},
    {QUAKE_U_ANGLE3, ANGLE, NONE, "angle3"},
};

// What protocols 666 and 999 add to the end of an entity update: the high
// bytes of the frame and model numbers among them.
inline constexpr FlaggedField ENTITY_UPDATE_EXTENDED_FIELDS[] = {
    {QUAKE_U_ALPHA, BYTE, NONE, "alpha"},
    {QUAKE_U_SCALE, BYTE, NONE, "scale"},
    {QUAKE_U_FRAME2, BYTE, NONE, "frame2"},
    {QUAKE_U_MODEL2, BYTE, NONE, "modelindex2"},
    {QUAKE_U_LERPFINISH, BYTE, NONE, "lerpfinish"},
};

// Client data's fields after its flags, in their order.
inline constexpr FlaggedField CLIENT_DATA_FIELDS[] = {
    {QUAKE_SU_VIEWHEIGHT, CHAR, NONE, "viewheight"},
    {QUAKE_SU_IDEALPITCH, CHAR, NONE, "idealpitch"},
    {QUAKE_SU_PUNCH1, CHAR, NONE, "punch1"},  // punch and velocity come by axis
    {QUAKE_SU_VELOCITY1, CHAR, NONE, "velocity1"},
    {QUAKE_SU_PUNCH2, CHAR, NONE, "punch2"},
    {QUAKE_SU_VELOCITY2, CHAR, NONE, "velocity2"},
    {QUAKE_SU_PUNCH3, CHAR, NONE, "punch3"},
    {QUAKE_SU_VELOCITY3, CHAR, NONE, "velocity3"},
    {ALWAYS, LONG, NONE, "items"},
    {QUAKE_SU_WEAPONFRAME, BYTE, NONE, "weaponframe"},
    {QUAKE_SU_ARMOR, BYTE, NONE, "armor"},
    {QUAKE_SU_WEAPON, BYTE, NONE, "weapon"},
    {ALWAYS, SHORT, NONE, "health"},
    {ALWAYS, BYTE, NONE, "currentammo"},
    {ALWAYS, BYTE, NONE, "shells"},
    {ALWAYS, BYTE, NONE, "nails"},
    {ALWAYS, BYTE, NONE, "rockets"},
    {ALWAYS, BYTE, NONE, "cells"},
    {ALWAYS, BYTE, NONE, "activeweapon"},
    {QUAKE_SU_WEAPON2, BYTE, NONE, "weapon2"},
    {QUAKE_SU_ARMOR2, BYTE, NONE, "armor2"},
    {QUAKE_SU_AMMO2, BYTE, NONE, "ammo2"},
    {QUAKE_SU_SHELLS2, BYTE, NONE, "shells2"},
    {QUAKE_SU_NAILS2, BYTE, NONE, "nails2"},
    {QUAKE_SU_ROCKETS2, BYTE, NONE, "rockets2"},
    {QUAKE_SU_CELLS2, BYTE, NONE, "cells2"},
    {QUAKE_SU_WEAPONFRAME2, BYTE, NONE, "weaponframe2"},
    {QUAKE_SU_WEAPONALPHA, BYTE, NONE, "weaponalpha"},
};

// A sound's fields after its flags byte, in their order. Without
// SND_LARGEENTITY the entity and channel share one short (entity times 8
// plus channel).
inline constexpr FlaggedField SOUND_FIELDS[] = {
    {QUAKE_SND_VOLUME, BYTE, NONE, "volume"},
    {QUAKE_SND_ATTENUATION, BYTE, NONE, "attenuation"},
    {QUAKE_SND_LARGEENTITY, SHORT, SHORT, "entity", "entchannel"},
    {QUAKE_SND_LARGEENTITY, BYTE, NONE, "channel"},
    {QUAKE_SND_LARGESOUND, SHORT, BYTE, "sound"},
    {ALWAYS, COORD, NONE, "origin"},
    {ALWAYS, COORD, NONE, "origin"},
    {ALWAYS, COORD, NONE, "origin"},
};

// The fields of a baseline with flags after its flags byte.
inline constexpr FlaggedField FLAGGED_BASELINE_FIELDS[] = {
    {QUAKE_B_LARGEMODEL, SHORT, BYTE, "modelindex"},
    {QUAKE_B_LARGEFRAME, SHORT, BYTE, "frame"},
    {ALWAYS, BYTE, NONE, "colormap"},
    {ALWAYS, BYTE, NONE, "skin"},
    {ALWAYS, COORD, NONE, "origin1"},
    {ALWAYS, ANGLE, NONE, "angle1"},
    {ALWAYS, COORD, NONE, "origin2"},
    {ALWAYS, ANGLE, NONE, "angle2"},
    {ALWAYS, COORD, NONE, "origin3"},
    {ALWAYS, ANGLE, NONE, "angle3"},
    {QUAKE_B_ALPHA, BYTE, NONE, "alpha"},
};

// A temp entity's fields after its type byte, by type.
struct TempEntityLayout {
    uint8_t field_count;
    NamedField fields[7];
};
inline constexpr TempEntityLayout TE_POINT = {3, {{COORD, "origin"}, {COORD, "origin"}, {COORD, "origin"}}};
inline constexpr TempEntityLayout TE_BEAM = {
    7,
    {{SHORT, "entity"}, {COORD, "start"}, {COORD, "start"}, {COORD, "start"}, {COORD, "end"}, {COORD, "end"},
     {COORD, "end"}}};
inline constexpr TempEntityLayout TE_COLOURED_POINT = {
    5, {{COORD, "origin"}, {COORD, "origin"}, {COORD, "origin"}, {BYTE, "colorstart"}, {BYTE, "colorlength"}}};
inline constexpr TempEntityLayout TEMP_ENTITY_LAYOUTS[] = {
    TE_POINT,           // 0 spike
    TE_POINT,           // 1 super spike
    TE_POINT,           // 2 gunshot
    TE_POINT,           // 3 explosion
    TE_POINT,           // 4 tarbaby explosion
    TE_BEAM,            // 5 lightning 1
    TE_BEAM,            // 6 lightning 2
    TE_POINT,           // 7 wizard spike
    TE_POINT,           // 8 knight spike
    TE_BEAM,            // 9 lightning 3
    TE_POINT,           // 10 lava splash
    TE_POINT,           // 11 teleport
    TE_COLOURED_POINT,  // 12 explosion 2
    TE_BEAM,            // 13 grappling hook beam
};
inline constexpr size_t TEMP_ENTITY_TYPES = sizeof TEMP_ENTITY_LAYOUTS / sizeof TEMP_ENTITY_LAYOUTS[0];

// In protocol 15, a value of 2 in the first of the Nehahra transparency
// floats announces a third.
constexpr float NEHAHRA_THREE_FLOATS = 2.0f;

}  // namespace quake_layout
