#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// The bytes of a surface file for no object (the fingerprint seeds): cells x cells cells of the
// given side from (minimum, minimum), every node at the given height.
inline std::string FlatSurfaceFile(float minimum, int cells, float side = 1.0f, float height = 0.0f)
{
    std::string bytes(52, '\0');
    const int32_t ints[5] = {0, 1, int32_t(0x2F6A1C3Bu), int32_t(0x5D18E7A9u), int32_t(0x91C4B2F0u)};
    std::memcpy(&bytes[0], ints, sizeof(ints));
    const float floats[6] = {cells * side, cells * side, side, side, minimum, minimum};
    std::memcpy(&bytes[20], floats, sizeof(floats));
    const int32_t counts[2] = {cells, cells};
    std::memcpy(&bytes[44], counts, sizeof(counts));
    for (int row = 0; row <= cells; ++row)
        for (int column = 0; column <= cells; ++column)
        {
            std::string record(20, '\0');
            const int32_t slot[2] = {row, column};
            const float position[3] = {minimum + column * side, minimum + row * side, height};
            std::memcpy(&record[0], slot, 8);
            std::memcpy(&record[8], position, 12);
            bytes += record;
        }
    return bytes;
}
