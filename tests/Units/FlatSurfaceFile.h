// The bytes of a surface file "Unit_walk01.bin": cells x cells cells of size 1 from (minimum, minimum)
// at height 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

inline std::string FlatSurfaceFile(float minimum, int cells)
{
    std::string bytes(52, '\0');
    const int32_t ints[5] = {0, 1, int32_t(0x2F6A1C3Bu), int32_t(0x5D18E7A9u), int32_t(0x91C4B2F0u)};
    std::memcpy(&bytes[0], ints, sizeof(ints));
    const float floats[6] = {float(cells), float(cells), 1.0f, 1.0f, minimum, minimum};
    std::memcpy(&bytes[20], floats, sizeof(floats));
    const int32_t counts[2] = {cells, cells};
    std::memcpy(&bytes[44], counts, sizeof(counts));
    for (int row = 0; row <= cells; ++row)
        for (int column = 0; column <= cells; ++column)
        {
            std::string record(20, '\0');
            const int32_t slot[2] = {row, column};
            const float position[3] = {minimum + column, minimum + row, 0.0f};
            std::memcpy(&record[0], slot, 8);
            std::memcpy(&record[8], position, 12);
            bytes += record;
        }
    return bytes;
}
