// The layouts of Quake 2's server messages, as one table: every message's
// name by code and the fields it is made of, with their kinds and the names
// the engine gives them. The delta-coded fields (entity deltas, player
// info) are in delta_layouts.h and the temp entities in
// temp_entity_layouts.h; this table holds everything else. The listing
// (listing.cpp) decodes and encodes by it; the rewrite's walk
// (message_walker.cpp) measures messages by the sizes derived from it at
// compile time. A layout is written here once and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/listing_text.h"
#include "quake2/delta_layouts.h"
#include "quake2/protocol.h"

struct MessageField {
    ListingValue kind;
    bool text;  // a zero-terminated text (`kind` unused)
    std::string_view name;
};

constexpr int MESSAGE_MAX_FIELDS = 6;

// `fixed`: the fields are the whole message, after its code byte.
// Otherwise the message has a layout of its own, and the fields are those
// it begins with (after its flags byte, for a sound).
struct MessageLayout {
    const char* name;
    bool fixed;
    uint8_t count;
    MessageField fields[MESSAGE_MAX_FIELDS];
};

constexpr int MESSAGE_CODES = SVC_FRAME + 1;

namespace message_fields {
constexpr MessageField TEXT = {LV_U8, true, "text"};
constexpr MessageField ENTITY = {LV_S16, false, "entity"};
constexpr MessageField WEAPON = {LV_U8, false, "weapon"};
}  // namespace message_fields

// By code, in protocol order.
inline constexpr MessageLayout MESSAGE_LAYOUTS[MESSAGE_CODES] = {
    {"svc_bad", false, 0, {}},  // no message
    {"svc_muzzleflash", true, 2, {message_fields::ENTITY, message_fields::WEAPON}},
    {"svc_muzzleflash2", true, 2, {message_fields::ENTITY, message_fields::WEAPON}},  // a monster's
    {"svc_temp_entity", false, 0, {}},  // a type byte, then TEMP_ENTITY_LAYOUTS
    {"svc_layout", true, 1, {message_fields::TEXT}},
    {"svc_inventory", false, 0, {}},  // INVENTORY_ITEMS shorts
    {"svc_nop", true, 0, {}},
    {"svc_disconnect", true, 0, {}},
    {"svc_reconnect", true, 0, {}},
    // After the flags byte: the sound number, then SOUND_FIELDS.
    {"svc_sound", false, 1, {{LV_U8, false, "soundindex"}}},
    {"svc_print", true, 2, {{LV_U8, false, "level"}, message_fields::TEXT}},
    {"svc_stufftext", true, 1, {message_fields::TEXT}},
    // Fixed, but the listing decodes it only for the protocols it knows.
    {"svc_serverdata",
     true,
     6,
     {{LV_S32, false, "protocol"},
      {LV_S32, false, "servercount"},
      {LV_U8, false, "attractloop"},
      {LV_U8, true, "gamedir"},
      {LV_S16, false, "playernum"},
      {LV_U8, true, "levelname"}}},
    {"svc_configstring", true, 2, {{LV_S16, false, "index"}, message_fields::TEXT}},
    {"svc_spawnbaseline", false, 0, {}},  // an entity delta
    {"svc_centerprint", true, 1, {message_fields::TEXT}},
    // Then `size` bytes of data when the size is above 0.
    {"svc_download", false, 2, {{LV_S16, false, "size"}, {LV_U8, false, "percent"}}},
    {"svc_playerinfo", false, 0, {}},  // a player-state delta and its stats
    {"svc_packetentities", false, 0, {}},  // entity deltas up to an end mark
    {"svc_deltapacketentities", false, 0, {}},
    // The suppress count from protocol 27 on; then the area bits' count
    // and the area bits.
    {"svc_frame",
     false,
     3,
     {{LV_S32, false, "serverframe"}, {LV_S32, false, "deltaframe"}, {LV_U8, false, "suppresscount"}}},
};

constexpr int INVENTORY_ITEMS = 256;
constexpr ListingValue INVENTORY_ITEM = LV_S16;

// Sound flags and their fields, in the order the fields follow the flags
// and the sound number.
inline constexpr DeltaField SOUND_FIELDS[] = {
    {0x01, LV_U8, 1, "volume"},
    {0x02, LV_U8, 1, "attenuation"},
    {0x10, LV_U8, 1, "offset"},
    {0x08, LV_U16, 1, "entchannel"},  // the entity times 8 plus the channel
    {0x04, LV_FIX8, 3, "origin"},
};

// The bytes the fields [from, to) of `code`'s layout take (texts none).
constexpr int32_t message_field_bytes(uint8_t code, int from, int to) {
    int32_t bytes = 0;
    for (int i = from; i < to; ++i) {
        const MessageField& f = MESSAGE_LAYOUTS[code].fields[i];
        if (!f.text) bytes += static_cast<int32_t>(listing_value_width(f.kind));
    }
    return bytes;
}

// Where field `i` of `code`'s layout begins, from the code byte (the
// fields before it no texts).
constexpr int32_t message_field_at(uint8_t code, int i) {
    return 1 + message_field_bytes(code, 0, i);
}

// A frame's fields the rules read and change: the server frame and the
// frame it is delta-compressed against, longs.
constexpr int32_t FRAME_SERVER_FRAME_AT = message_field_at(SVC_FRAME, 0);
constexpr int32_t FRAME_DELTA_FRAME_AT = message_field_at(SVC_FRAME, 1);
constexpr int FRAME_NUMBER_BYTES = 4;

// The place in `code`'s layout of its `nth` text field, or -1.
constexpr int message_text_field(uint8_t code, int nth) {
    for (int i = 0; i < MESSAGE_LAYOUTS[code].count; ++i) {
        if (MESSAGE_LAYOUTS[code].fields[i].text && nth-- == 0) return i;
    }
    return -1;
}

static_assert(listing_value_width(MESSAGE_LAYOUTS[SVC_FRAME].fields[0].kind) == FRAME_NUMBER_BYTES &&
                  listing_value_width(MESSAGE_LAYOUTS[SVC_FRAME].fields[1].kind) == FRAME_NUMBER_BYTES,
              "frame numbers are longs");

// Where `code`'s first text begins, from the code byte.
constexpr int32_t message_first_text_at(uint8_t code) {
    return 1 + message_field_bytes(code, 0, message_text_field(code, 0));
}

// The bytes between the end of `code`'s first text and its second.
constexpr int32_t message_between_texts(uint8_t code) {
    return message_field_bytes(code, message_text_field(code, 0) + 1, message_text_field(code, 1));
}

// The size of a fixed message of no text, its code byte included.
constexpr int32_t message_fixed_bytes(uint8_t code) {
    return 1 + message_field_bytes(code, 0, MESSAGE_LAYOUTS[code].count);
}
