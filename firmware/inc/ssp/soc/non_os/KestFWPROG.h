// The header ahead of every embedded image, and the link-time words that locate the images.
#pragma once

#include <cstdint>

#define KEST_IMG_HEADER_MAGIC 0xA324EB90u
#define KEST_IMG_HEADER_SIZE  256u

// 256 bytes, little-endian words, no gaps; the body follows at offset 256.
typedef struct _KEST_IMG_HEADER_ {
  std::uint32_t Crc32;     // CRC-32 of the ImgLen body bytes after the header
  std::uint32_t VerNum;    // 31-24 major, 23-16 minor, 15-0 patch; 0 = invalid
  std::uint32_t VerDate;   // 31-16 year, 15-8 month, 7-0 day; 0 = invalid
  std::uint32_t ImgLen;    // body length in bytes
  std::uint32_t MemAddr;   // load address of the body on the device
  std::uint32_t Flag;      // flag bits; bits 3-0 are shown
  std::uint32_t Magic;     // KEST_IMG_HEADER_MAGIC
  std::uint32_t Reserved[57];
} KEST_IMG_HEADER;

static_assert(sizeof(KEST_IMG_HEADER) == KEST_IMG_HEADER_SIZE, "image header is 256 bytes");

// Addresses of the begin and end labels of the nine embedded images, placed by the build.
// A begin word equal to its end word means the image is absent.
extern "C" {
extern const std::uint32_t begin_bst_image, end_bst_image;
extern const std::uint32_t begin_bld_image, end_bld_image;
extern const std::uint32_t begin_pba_image, end_pba_image;
extern const std::uint32_t begin_sys_image, end_sys_image;
extern const std::uint32_t begin_dsp_image, end_dsp_image;
extern const std::uint32_t begin_rom_image, end_rom_image;
extern const std::uint32_t begin_lnx_image, end_lnx_image;
extern const std::uint32_t begin_dtb_image, end_dtb_image;
extern const std::uint32_t begin_rfs_image, end_rfs_image;
}
