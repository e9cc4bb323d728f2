#include "vboard/soc_fio.h"

#include "vboard/soc_rct.h"

namespace vboard {

namespace {

std::vector<RegDef> fio_table() {
  using F = FlashIo;
  return {
      {F::kFioCtrl, "FioCtrl", F::kFioCtrlReset},
      {F::kFioStatus, "FioStatus"},
      {F::kDmaCtrl, "DmaCtrl"},
      {F::kDmaAddr, "DmaAddr"},
      {F::kReserved1, "Reserved1"},
      {F::kDmaStatus, "DmaStatus"},
      {F::kDsmCtrl, "DsmCtrl"},
      {F::kEccRpt, "EccRpt"},
  };
}

}  // namespace

FlashIo::FlashIo(Context& ctx, Options opt) : SocBlockOf(ctx, "fio", fio_table()), opt_(opt) {
  if (opt_.rct) seen_epoch_ = opt_.rct->fio_reset_epoch();
}

bool FlashIo::in_reset() {
  if (!opt_.rct) return false;
  // A reset pulse since the last access, or a reset still held, leaves reset values.
  if (opt_.rct->fio_reset_epoch() != seen_epoch_) {
    seen_epoch_ = opt_.rct->fio_reset_epoch();
    reset_registers();
  }
  return opt_.rct->fio_in_reset();
}

std::uint32_t FlashIo::read_reg(const RegDef& r) {
  if (in_reset()) return r.reset;
  return SocBlock::read_reg(r);
}

void FlashIo::write_reg(const RegDef& r, std::uint32_t merged, unsigned size) {
  if (in_reset()) return;  // a block held in reset ignores writes
  if (r.offset == kDmaCtrl && (merged & kDmaEnable)) {
    ctx_.halt("fio: DMA of the flash I/O block is not modelled");
    return;
  }
  SocBlock::write_reg(r, merged, size);
}

}  // namespace vboard
