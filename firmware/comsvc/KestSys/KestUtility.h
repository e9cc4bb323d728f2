// General helpers of the programmer.
#pragma once

#include <cstdint>

extern "C" {

// Remainder table of the CRC-32, one entry per byte value.
extern const std::uint32_t _KestCrc32Table[256];

// CRC-32 (IEEE 802.3) of the Size bytes at pBuf; 0 for an empty buffer, which is not read.
std::uint32_t KestUtility_Crc32(const void *pBuf, std::uint32_t Size);

}
