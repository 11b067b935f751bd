// The layouts of Quake 2's delta-coded fields, as tables: the fields of an
// entity delta (codes 14, 18, 19) and of a player state (code 17), in the
// order they follow their masks, each with the bit that announces it, its
// kind and the name the engine gives it. The rewrite's measures
// (entity_delta.cpp) are built from these tables at compile time; the
// listing (listing.cpp) decodes and encodes by them. A layout is written
// here once and nowhere else.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/listing_text.h"

// Entity delta mask bits, in the order their fields come.
enum EntityBit : uint32_t {
    U_ORIGIN1 = 1u << 0,
    U_ORIGIN2 = 1u << 1,
    U_ANGLE2 = 1u << 2,
    U_ANGLE3 = 1u << 3,
    U_FRAME8 = 1u << 4,
    U_EVENT = 1u << 5,
    U_REMOVE = 1u << 6,
    U_MOREBITS1 = 1u << 7,
    U_NUMBER16 = 1u << 8,
    U_ORIGIN3 = 1u << 9,
    U_ANGLE1 = 1u << 10,
    U_MODEL = 1u << 11,
    U_RENDERFX8 = 1u << 12,
    U_EFFECTS8 = 1u << 14,
    U_MOREBITS2 = 1u << 15,
    U_SKIN8 = 1u << 16,
    U_FRAME16 = 1u << 17,
    U_RENDERFX16 = 1u << 18,
    U_EFFECTS16 = 1u << 19,
    U_MODEL2 = 1u << 20,
    U_MODEL3 = 1u << 21,
    U_MODEL4 = 1u << 22,
    U_MOREBITS3 = 1u << 23,
    U_OLDORIGIN = 1u << 24,
    U_SKIN16 = 1u << 25,
    U_SOUND = 1u << 26,
    U_SOLID = 1u << 27,
};

// Player-state delta flags (code 17).
enum PlayerStateBit : uint32_t {
    PS_M_TYPE = 1u << 0,
    PS_M_ORIGIN = 1u << 1,
    PS_M_VELOCITY = 1u << 2,
    PS_M_TIME = 1u << 3,
    PS_M_FLAGS = 1u << 4,
    PS_M_GRAVITY = 1u << 5,
    PS_M_DELTA_ANGLES = 1u << 6,
    PS_VIEWOFFSET = 1u << 7,
    PS_VIEWANGLES = 1u << 8,
    PS_KICKANGLES = 1u << 9,
    PS_BLEND = 1u << 10,
    PS_FOV = 1u << 11,
    PS_WEAPONINDEX = 1u << 12,
    PS_WEAPONFRAME = 1u << 13,
    PS_RDFLAGS = 1u << 14,
};

// A field that one bit announces: `count` values of `kind` (an origin is
// three coordinates). Coordinates are shorts of eighths of a unit.
struct DeltaField {
    uint32_t bit;
    ListingValue kind;
    uint8_t count;
    std::string_view name;
};

constexpr int32_t delta_field_bytes(const DeltaField& field) {
    return static_cast<int32_t>(listing_value_width(field.kind)) * field.count;
}

// A field whose width two bits select: the short bit alone 1 byte, the
// long bit alone 2 bytes, both 4 bytes.
struct PairedField {
    uint32_t short_bit;
    uint32_t long_bit;
    std::string_view name;
};

// The entity fields in the order they follow the header; the three paired
// fields (skin, effects, render effects) sit between the frame and the
// origin. A frame of both bits is read twice, a byte and then a short.
inline constexpr DeltaField ENTITY_FIELDS_BEFORE_PAIRS[] = {
    {U_MODEL, LV_U8, 1, "modelindex"},   {U_MODEL2, LV_U8, 1, "modelindex2"}, {U_MODEL3, LV_U8, 1, "modelindex3"},
    {U_MODEL4, LV_U8, 1, "modelindex4"}, {U_FRAME8, LV_U8, 1, "frame"},       {U_FRAME16, LV_U16, 1, "frame16"},
};
inline constexpr PairedField ENTITY_PAIRED_FIELDS[] = {
    {U_SKIN8, U_SKIN16, "skin"},
    {U_EFFECTS8, U_EFFECTS16, "effects"},
    {U_RENDERFX8, U_RENDERFX16, "renderfx"},
};
inline constexpr DeltaField ENTITY_FIELDS_AFTER_PAIRS[] = {
    {U_ORIGIN1, LV_FIX8, 1, "origin1"},   {U_ORIGIN2, LV_FIX8, 1, "origin2"}, {U_ORIGIN3, LV_FIX8, 1, "origin3"},
    {U_ANGLE1, LV_U8, 1, "angle1"},       {U_ANGLE2, LV_U8, 1, "angle2"},     {U_ANGLE3, LV_U8, 1, "angle3"},
    {U_OLDORIGIN, LV_FIX8, 3, "old_origin"}, {U_SOUND, LV_U8, 1, "sound"},   {U_EVENT, LV_U8, 1, "event"},
    {U_SOLID, LV_U16, 1, "solid"},
};

// The player-state fields in the order they follow the flag word: note the
// gun fields before the blend. Angles are shorts of 1/65536 of a turn, the
// view offset and kick angles chars of quarters.
inline constexpr DeltaField PLAYER_STATE_FIELDS[] = {
    {PS_M_TYPE, LV_U8, 1, "pm_type"},
    {PS_M_ORIGIN, LV_FIX8, 3, "origin"},
    {PS_M_VELOCITY, LV_FIX8, 3, "velocity"},
    {PS_M_TIME, LV_U8, 1, "pm_time"},
    {PS_M_FLAGS, LV_U8, 1, "pm_flags"},
    {PS_M_GRAVITY, LV_S16, 1, "gravity"},
    {PS_M_DELTA_ANGLES, LV_S16, 3, "delta_angles"},
    {PS_VIEWOFFSET, LV_S8, 3, "viewoffset"},
    {PS_VIEWANGLES, LV_S16, 3, "viewangles"},
    {PS_KICKANGLES, LV_S8, 3, "kick_angles"},
    {PS_WEAPONINDEX, LV_U8, 1, "gunindex"},
    {PS_WEAPONFRAME, LV_U8, 1, "gunframe"},
    {PS_WEAPONFRAME, LV_S8, 3, "gunoffset"},
    {PS_WEAPONFRAME, LV_S8, 3, "gunangles"},
    {PS_BLEND, LV_U8, 4, "blend"},
    {PS_FOV, LV_U8, 1, "fov"},
    {PS_RDFLAGS, LV_U8, 1, "rdflags"},
};
