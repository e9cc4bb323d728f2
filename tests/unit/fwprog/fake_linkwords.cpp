// The eighteen link-time image words, which the build places on the chip. Defined here without
// the firmware's header, writable, so that each test can point them at its own images.
#include "test_support.h"

extern "C" {
std::uint32_t begin_bst_image, end_bst_image;
std::uint32_t begin_bld_image, end_bld_image;
std::uint32_t begin_pba_image, end_pba_image;
std::uint32_t begin_sys_image, end_sys_image;
std::uint32_t begin_dsp_image, end_dsp_image;
std::uint32_t begin_rom_image, end_rom_image;
std::uint32_t begin_lnx_image, end_lnx_image;
std::uint32_t begin_dtb_image, end_dtb_image;
std::uint32_t begin_rfs_image, end_rfs_image;
}

namespace fwtest {

void set_link_words(std::uint32_t base, const std::array<kest::fwimage::Placed, 9>& placed) {
  std::uint32_t* const words[9][2] = {
      {&begin_bst_image, &end_bst_image}, {&begin_bld_image, &end_bld_image},
      {&begin_pba_image, &end_pba_image}, {&begin_sys_image, &end_sys_image},
      {&begin_dsp_image, &end_dsp_image}, {&begin_rom_image, &end_rom_image},
      {&begin_lnx_image, &end_lnx_image}, {&begin_dtb_image, &end_dtb_image},
      {&begin_rfs_image, &end_rfs_image},
  };
  for (std::size_t i = 0; i < 9; i++) {
    *words[i][0] = base + placed[i].begin;
    *words[i][1] = base + placed[i].end;
  }
}

}  // namespace fwtest
