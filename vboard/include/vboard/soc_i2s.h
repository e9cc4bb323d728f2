// I2S channel 0: only the 24-bit mux mode register (DMA select bits), as storage.
#pragma once

#include <cstdint>

#include "vboard/soc_block.h"

namespace vboard {

class I2s : public SocBlock {
 public:
  static constexpr std::uint32_t kBitmuxMode24 = 0x50;
  explicit I2s(Context& ctx);

  std::shared_ptr<void> save_state() const override { return save_copy(*this); }
  void restore_state(const std::shared_ptr<void>& s) override { restore_copy(*this, s); }
};

}  // namespace vboard
