// The flash I/O (NAND/CF) controller: register storage only. While the clock/reset block holds
// it in reset (SoftReset1 bit 3) its registers read their reset values and ignore writes, and
// a reset pulse returns them to those values.
#pragma once

#include <cstdint>

#include "vboard/soc_block.h"

namespace vboard {

class Rct;

struct FioOptions {
  const Rct* rct = nullptr;  // the reset line; null: never in reset
};

class FlashIo : public SocBlockOf<FlashIo> {
 public:
  static constexpr std::uint32_t kFioCtrl = 0x00;
  static constexpr std::uint32_t kFioStatus = 0x04;
  static constexpr std::uint32_t kDmaCtrl = 0x80;
  static constexpr std::uint32_t kDmaAddr = 0x84;
  static constexpr std::uint32_t kReserved1 = 0x88;
  static constexpr std::uint32_t kDmaStatus = 0x8C;
  static constexpr std::uint32_t kDsmCtrl = 0xA0;
  static constexpr std::uint32_t kEccRpt = 0xA4;
  static constexpr std::uint32_t kFioCtrlReset = 0x2;  // random-read mode
  static constexpr std::uint32_t kDmaEnable = 1u << 31;

  using Options = FioOptions;
  explicit FlashIo(Context& ctx, Options opt = {});

 protected:
  std::uint32_t read_reg(const RegDef& r) override;
  void write_reg(const RegDef& r, std::uint32_t merged, unsigned size) override;

 private:
  bool in_reset();
  Options opt_;
  std::uint64_t seen_epoch_ = 0;
};

}  // namespace vboard
