// The layouts of Quake 2's temp entities (code 3): the fields after the
// type byte, by type, with the names the engine's client gives them. The
// walk measures temp entities by these (message_walker.cpp builds its table
// of sizes from them at compile time); the listing decodes and encodes by
// them. The mission packs add types 30 to 55; 32 was never used.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "common/listing_text.h"

struct TempEntityField {
    ListingValue kind;
    uint8_t count;
    std::string_view name;
};

constexpr int TEMP_ENTITY_MAX_FIELDS = 7;

struct TempEntityLayout {
    bool known;
    uint8_t field_count;
    TempEntityField fields[TEMP_ENTITY_MAX_FIELDS];
};

namespace temp_entity_fields {
// A position is three coordinates (shorts of eighths); a direction is an
// index into the client's table of normals.
constexpr TempEntityField ORIGIN = {LV_FIX8, 3, "origin"};
constexpr TempEntityField START = {LV_FIX8, 3, "start"};
constexpr TempEntityField END = {LV_FIX8, 3, "end"};
constexpr TempEntityField OFFSET = {LV_FIX8, 3, "offset"};
constexpr TempEntityField DIR = {LV_U8, 1, "dir"};
constexpr TempEntityField ENTITY = {LV_S16, 1, "entity"};
constexpr TempEntityField COUNT = {LV_U8, 1, "count"};
constexpr TempEntityField COLOR = {LV_U8, 1, "color"};
}  // namespace temp_entity_fields

constexpr TempEntityLayout te_layout(std::initializer_list<TempEntityField> fields) {
    TempEntityLayout layout{true, 0, {}};
    for (const TempEntityField& field : fields) layout.fields[layout.field_count++] = field;
    return layout;
}

// Type 40 (the mission pack's steam) has a `wait` long after these fields
// unless its id is -1.
constexpr uint8_t TE_STEAM = 40;
constexpr TempEntityField STEAM_WAIT = {LV_S32, 1, "wait"};
constexpr int16_t STEAM_WITHOUT_WAIT = -1;

constexpr int TEMP_ENTITY_TYPES = 56;

constexpr std::array<TempEntityLayout, TEMP_ENTITY_TYPES> make_temp_entity_layouts() {
    using namespace temp_entity_fields;
    const TempEntityLayout point = te_layout({ORIGIN});
    const TempEntityLayout point_dir = te_layout({ORIGIN, DIR});
    const TempEntityLayout trail = te_layout({START, END});
    const TempEntityLayout sparks = te_layout({COUNT, ORIGIN, DIR, COLOR});
    const TempEntityLayout beam = te_layout({ENTITY, START, END});
    const TempEntityLayout beam_offset = te_layout({ENTITY, START, END, OFFSET});
    std::array<TempEntityLayout, TEMP_ENTITY_TYPES> t{};
    t[0] = point_dir;    // gunshot
    t[1] = point_dir;    // blood
    t[2] = point_dir;    // blaster
    t[3] = trail;        // railtrail
    t[4] = point_dir;    // shotgun
    t[5] = point;        // explosion1
    t[6] = point;        // explosion2
    t[7] = point;        // rocket explosion
    t[8] = point;        // grenade explosion
    t[9] = point_dir;    // sparks
    t[10] = sparks;      // splash: the colour is the splash's kind
    t[11] = trail;       // bubble trail
    t[12] = point_dir;   // screen sparks
    t[13] = point_dir;   // shield sparks
    t[14] = point_dir;   // bullet sparks
    t[15] = sparks;      // laser sparks
    t[16] = beam;        // parasite attack
    t[17] = point;       // rocket explosion in water
    t[18] = point;       // grenade explosion in water
    t[19] = beam;        // medic cable attack
    t[20] = point;       // BFG explosion
    t[21] = point;       // BFG big explosion
    t[22] = point;       // boss teleport
    t[23] = trail;       // BFG laser
    t[24] = beam_offset; // grapple cable
    t[25] = sparks;      // welding sparks
    t[26] = point_dir;   // green blood
    t[27] = trail;       // blue hyperblaster
    t[28] = point;       // plasma explosion
    t[29] = sparks;      // tunnel sparks
    t[30] = point_dir;   // blaster2
    t[31] = trail;       // railtrail2
    //     32, flame: never sent
    t[33] = te_layout({ENTITY, {LV_S16, 1, "dest_entity"}, START, END});  // lightning
    t[34] = trail;       // debug trail
    t[35] = point;       // plain explosion
    t[36] = te_layout({ORIGIN, ENTITY});          // flashlight
    t[37] = te_layout({START, END, COLOR});       // force wall
    t[38] = beam;        // heat beam
    t[39] = beam;        // monster heat beam
    t[40] = te_layout({{LV_S16, 1, "id"}, COUNT, ORIGIN, DIR, COLOR, {LV_S16, 1, "magnitude"}});  // steam
    t[41] = trail;       // bubble trail2
    t[42] = point_dir;   // more blood
    t[43] = point_dir;   // heat beam sparks
    t[44] = point_dir;   // heat beam steam
    t[45] = point;       // chainfist smoke
    t[46] = point_dir;   // electric sparks
    t[47] = point;       // tracker explosion
    t[48] = point;       // teleport effect
    t[49] = point;       // dball goal
    t[50] = te_layout({{LV_S16, 1, "id"}, ORIGIN});  // widow beam out
    t[51] = point;       // nuke blast
    t[52] = point;       // widow splash
    t[53] = point;       // explosion1 big
    t[54] = point;       // explosion1 without particles
    t[55] = point_dir;   // flechette
    return t;
}

// By type, in the order of the engine's temp_event_t.
inline constexpr std::array<TempEntityLayout, TEMP_ENTITY_TYPES> TEMP_ENTITY_LAYOUTS = make_temp_entity_layouts();

// The bytes a temp entity of `layout` takes after its type byte (the steam's
// short form).
constexpr int32_t temp_entity_layout_bytes(const TempEntityLayout& layout) {
    int32_t bytes = 0;
    for (uint8_t i = 0; i < layout.field_count; ++i) {
        bytes += static_cast<int32_t>(listing_value_width(layout.fields[i].kind)) * layout.fields[i].count;
    }
    return bytes;
}

// The payload bytes of a temp entity by type, -1 for a type the game does
// not know: the walk's measure.
constexpr std::array<int8_t, TEMP_ENTITY_TYPES> make_temp_entity_payloads() {
    std::array<int8_t, TEMP_ENTITY_TYPES> payloads{};
    for (int type = 0; type < TEMP_ENTITY_TYPES; ++type) {
        const TempEntityLayout& layout = TEMP_ENTITY_LAYOUTS[static_cast<size_t>(type)];
        payloads[static_cast<size_t>(type)] = layout.known ? static_cast<int8_t>(temp_entity_layout_bytes(layout)) : -1;
    }
    return payloads;
}
inline constexpr std::array<int8_t, TEMP_ENTITY_TYPES> TEMP_ENTITY_PAYLOADS = make_temp_entity_payloads();
constexpr int32_t TE_STEAM_WITH_WAIT =
    temp_entity_layout_bytes(TEMP_ENTITY_LAYOUTS[TE_STEAM]) + static_cast<int32_t>(listing_value_width(STEAM_WAIT.kind));
