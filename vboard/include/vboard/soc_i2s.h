// I2S channel 0: only the 24-bit mux mode register (DMA select bits), as storage.
#pragma once

#include <cstdint>

#include "vboard/soc_block.h"

namespace vboard {

class I2s : public SocBlockOf<I2s> {
 public:
  static constexpr std::uint32_t kBitmuxMode24 = 0x50;
  explicit I2s(Context& ctx);
};

}  // namespace vboard
