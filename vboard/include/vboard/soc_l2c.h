// The level-2 cache controller (ARM L2C-310 register interface, maintenance subset). There is
// no cache behind it: line operations by physical address and Cache Sync complete at once,
// by-way operations read back 0 at once, and every operation is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vboard/soc_block.h"

namespace vboard {

struct L2cOptions {
  bool enabled = false;  // Control register bit 0 at reset (as the boot ROM left it)
};

class L2c310 : public SocBlockOf<L2c310> {
 public:
  static constexpr std::uint32_t kControl = 0x100;
  static constexpr std::uint32_t kCacheSync = 0x730;
  static constexpr std::uint32_t kInvPa = 0x770;
  static constexpr std::uint32_t kInvWay = 0x77C;
  static constexpr std::uint32_t kCleanPa = 0x7B0;
  static constexpr std::uint32_t kCleanWay = 0x7BC;
  static constexpr std::uint32_t kCleanInvPa = 0x7F0;
  static constexpr std::uint32_t kCleanInvWay = 0x7FC;

  enum class Op : std::uint8_t { Sync, InvPa, CleanPa, CleanInvPa, InvWay, CleanWay, CleanInvWay };
  struct Record {
    Ticks time;
    std::uint32_t pc;
    Op op;
    std::uint32_t value;  // physical address, or way mask
  };

  using Options = L2cOptions;
  explicit L2c310(Context& ctx, Options opt = {});

  bool enabled() const { return (stored(kControl) & 1u) != 0; }
  const std::vector<Record>& operations() const { return ops_; }
  std::size_t count(Op op) const;
  // Called with every operation as it is recorded (the board's cache-protocol check).
  void on_operation(std::function<void(Op, std::uint32_t)> f) { on_op_ = std::move(f); }

 protected:
  std::uint32_t read_reg(const RegDef& r) override;
  void write_reg(const RegDef& r, std::uint32_t merged, unsigned size) override;

 private:
  static bool by_way(std::uint32_t off) { return off == kInvWay || off == kCleanWay || off == kCleanInvWay; }
  std::vector<Record> ops_;
  std::function<void(Op, std::uint32_t)> on_op_;
  // A by-way operation still reading as in progress (only under a fault).
  std::uint32_t way_reg_ = 0;
  std::uint32_t way_mask_ = 0;
  std::uint64_t way_reads_left_ = 0;
  bool way_forever_ = false;
};

}  // namespace vboard
