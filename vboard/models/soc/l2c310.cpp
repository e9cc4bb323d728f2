/*
 * Models the maintenance registers of an L2 cache controller without holding cache lines. A write
 * to a Special register is recorded with its time and program counter, then handed to an optional
 * hook. Operations finish at once unless an active fault rule withholds a by-way completion;
 * read_reg then returns the way mask until the held reads run out.
 */
#include "vboard/soc_l2c.h"

#include <algorithm>

#include "vboard/faults.h"

namespace vboard {

namespace {

std::vector<RegDef> l2c_table(bool enabled) {
  using L = L2c310;
  // Control keeps bit 0 alone, and its reset value follows the enabled option.
  return {
      {L::kControl, "Control", enabled ? 1u : 0u, RegKind::Storage, kWidth32, 0x1},
      {L::kCacheSync, "CacheSync", 0, RegKind::Special},
      {L::kInvPa, "InvalidateLineByPA", 0, RegKind::Special},
      {L::kInvWay, "InvalidateByWay", 0, RegKind::Special},
      {L::kCleanPa, "CleanLineByPA", 0, RegKind::Special},
      {L::kCleanWay, "CleanByWay", 0, RegKind::Special},
      {L::kCleanInvPa, "CleanInvalidateLineByPA", 0, RegKind::Special},
      {L::kCleanInvWay, "CleanInvalidateByWay", 0, RegKind::Special},
  };
}

}  // namespace

L2c310::L2c310(Context& ctx, Options opt) : SocBlockOf(ctx, "l2c310", l2c_table(opt.enabled)) {}

std::size_t L2c310::count(Op op) const {
  return static_cast<std::size_t>(
      std::count_if(ops_.begin(), ops_.end(), [op](const Record& r) { return r.op == op; }));
}

std::uint32_t L2c310::read_reg(const RegDef& r) {
  if (r.kind != RegKind::Special) return SocBlock::read_reg(r);
  // Line operations and sync are atomic: they never read as in progress. A by-way operation
  // reads back its way mask while it runs, which here is only while a fault holds it.
  if (r.offset != way_reg_ || (!way_forever_ && way_reads_left_ == 0)) return 0;
  // Polling is what advances a held operation: with a count of 2, two reads return the mask and
  // the third returns 0.
  if (!way_forever_) --way_reads_left_;
  return way_mask_;
}

void L2c310::write_reg(const RegDef& r, std::uint32_t merged, unsigned size) {
  if (r.kind != RegKind::Special) return SocBlock::write_reg(r, merged, size);
  // Taken before the way state changes below, since it decides both the violation and whether this
  // write may start a new hold.
  const bool way_running = way_forever_ || way_reads_left_ > 0;
  if (way_running)
    violation(r.offset, "maintenance operation written while a by-way operation is in progress");

  Op op = Op::Sync;
  switch (r.offset) {
    case kCacheSync: op = Op::Sync; break;
    case kInvPa: op = Op::InvPa; break;
    case kCleanPa: op = Op::CleanPa; break;
    case kCleanInvPa: op = Op::CleanInvPa; break;
    case kInvWay: op = Op::InvWay; break;
    case kCleanWay: op = Op::CleanWay; break;
    case kCleanInvWay: op = Op::CleanInvWay; break;
    default: break;
  }
  ops_.push_back({ctx_.clock.now(), ctx_.current_pc(), op, merged});
  // The hook runs after the record is stored but before any hold for this operation is set up.
  if (on_op_) on_op_(op, merged);
  if (!by_way(r.offset)) return;

  if (r.offset == kInvWay && enabled())
    violation(r.offset, "invalidate by way while the cache is enabled");
  // An overlapping by-way write is still recorded, but leaves the running operation's mask and
  // count untouched.
  if (way_running) return;
  // Forgets the previous by-way register, so reads return 0 unless a rule below sets up a hold.
  way_reg_ = 0;
  const std::uint32_t mask = merged & 0xFFFFu;  // sixteen ways at most
  if (mask == 0) return;
  for (const Rule* rule : ctx_.faults.active({FaultKind::Withheld}, ctx_.clock.now())) {
    if (rule->param("bit", "") != "l2-way") continue;
    const std::string reads = rule->param("reads", "1");
    way_reg_ = r.offset;
    way_mask_ = mask;
    way_forever_ = reads == "forever";
    // With "forever" the flag alone keeps the operation running, so later by-way writes return
    // above without replacing it.
    way_reads_left_ = way_forever_ ? 0 : rule->param_u64("reads", 1);
    ctx_.faults.fire(rule, ctx_.clock.now(), "l2c310 by-way completion withheld for " + reads + " reads");
    // The first matching rule wins; further ones neither fire nor change the count.
    break;
  }
}

}  // namespace vboard
