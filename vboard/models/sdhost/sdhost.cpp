// SD host controller model: registers merged per byte lane, command issue and completion,
// single-address DMA with buffer-boundary pauses, Auto-CMD12, resets and the host-side faults.
#include "vboard/sdhost.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

#include "vboard/faults.h"

namespace vboard {

// Models an SD host controller's registers and runs its commands and transfers as events on a
// simulated clock. write() merges an access into whole registers, and the top byte of Cmd starts
// issue(), which asks the card at once and schedules when the host sees the answer. Data then
// moves block by block through move_block() and the completion callbacks, which share the transfer
// state xf_ until end_transaction() clears it. Events are kept per domain, kCmd or kDat, so that a
// reset can cancel one side alone. A step that finds the SD clock stopped is parked in stall_ and
// resumed later.
std::uint8_t sd_crc7(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      unsigned in = (bytes[i] >> b) & 1u;
      // Bits enter most significant first, and feedback applies the polynomial x^7 + x^3 + 1,
      // whose low terms are 0x09. The five bytes 40 00 00 00 00 of CMD0 give 0x4A, sent with the
      // end bit as 0x95.
      unsigned fb = ((crc >> 6) & 1u) ^ in;
      crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
      if (fb) crc ^= 0x09;
    }
  }
  return crc;
}

namespace {

using namespace sdbit;

struct RegInfo {
  std::uint32_t off;
  unsigned width;
};

// Every register of the block, by offset and width. Offsets not listed are undefined.
constexpr RegInfo kRegs[] = {
    {sdreg::DmaAddr, 4},      {sdreg::BlockSz, 2},     {sdreg::BlockCnt, 2},      {sdreg::Argument, 4},
    {sdreg::XfrMode, 2},      {sdreg::Cmd, 2},         {0x10, 4},                 {0x14, 4},
    {0x18, 4},                {0x1C, 4},               {sdreg::Buffer, 4},        {sdreg::State, 4},
    {sdreg::Host, 1},         {sdreg::Power, 1},       {sdreg::Gap, 1},           {sdreg::Wakeup, 1},
    {sdreg::ClkCtrl, 2},      {sdreg::Tmo, 1},         {sdreg::Reset, 1},         {sdreg::NorIntSta, 2},
    {sdreg::ErrIntSta, 2},    {sdreg::NorIntStaEn, 2}, {sdreg::ErrIntStaEn, 2},   {sdreg::NorIntSigEn, 2},
    {sdreg::ErrIntSigEn, 2},  {sdreg::Acmd12Status, 4}, {0x40, 4},                {0x44, 4},
    {0x48, 4},                {0x4C, 4},               {sdreg::AdmaStatus, 4},    {sdreg::AdmaAddr, 4},
    {sdreg::BootCtrl, 4},     {sdreg::BootStatus, 4},  {sdreg::BlkCntCmd23, 4},   {sdreg::VoltSwitch, 4},
    {sdreg::RdLatencyCtrl, 4}, {sdreg::SlotIntVer, 4},
};

// The register holding each byte offset, or none: looked up on every byte of every access.
constexpr std::uint32_t kRegEnd = [] {
  // One past the last byte of any register, found at compile time; it sizes the lookup table
  // below.
  std::uint32_t e = 0;
  for (const auto& r : kRegs) e = std::max(e, r.off + r.width);
  return e;
}();

const RegInfo* reg_at(std::uint32_t off) {
  // Built on the first call. Its pointers stay valid because kRegs has static storage, and bytes
  // between registers stay null.
  static const std::array<const RegInfo*, kRegEnd> by_byte = [] {
    std::array<const RegInfo*, kRegEnd> t{};
    for (std::uint32_t o = 0; o < kRegEnd; ++o)
      for (const auto& r : kRegs)
        if (o >= r.off && o < r.off + r.width) {
          t[o] = &r;
          break;
        }
    return t;
  }();
  return off < kRegEnd ? by_byte[off] : nullptr;
}

// Splits an access into the registers it covers, in address order: fn(register, first byte,
// end byte, mask of those bytes within the register). Stops early when fn returns false.
template <class Fn>
void each_register(std::uint32_t off, unsigned size, Fn&& fn) {
  const std::uint32_t end = off + size;
  for (std::uint32_t o = off; o < end;) {
    const RegInfo* r = reg_at(o);
    if (!r) {
      ++o;
      continue;
    }
    const std::uint32_t hi = std::min(end, r->off + r->width);
    std::uint32_t mask = 0;
    // The mask is in the register's own byte lanes, not those of the access. A 2-byte access at
    // 0x12 covers bytes 2 and 3 of the register at 0x10, so the mask is 0xFFFF0000.
    for (std::uint32_t b = o; b < hi; ++b) mask |= 0xFFu << (8 * (b - r->off));
    if (!fn(*r, o, hi, mask)) return;
    o = hi;
  }
}

// Writable bits.
constexpr std::uint16_t kXfrModeMask = DmaEnable | BlockCntEnable | ACmd12Enable | DataXfrDirSel |
                                       MultiBlockSel | CmdIntEnable;
constexpr std::uint16_t kCmdMask = 0x3FFB;
constexpr std::uint8_t kHostMask = 0x1F;
constexpr std::uint8_t kPowerMask = 0x0F;
constexpr std::uint8_t kGapMask = 0x0F;
constexpr std::uint8_t kWakeupMask = 0x07;
// Keeps the divider byte and bits 2 and 0. Bit 1 is not stored; reg_value() works out the stable
// flag on each read.
constexpr std::uint16_t kClkMask = 0xFF05;
constexpr std::uint16_t kNisW1c = 0x00FF;  // CardInterrupt and ErrInterrupt are read-only
constexpr std::uint16_t kEisMask = 0xF3FF;
constexpr std::uint16_t kNisEnMask = 0x01FF;
constexpr std::uint32_t kAcmd12StatusBits = ACmd12NotExe | ACmd12TimeoutErr | ACmd12CrcErr | ACmd12EndBitErr |
                                            ACmd12IndexErr | CmdNotIssuedErr;
constexpr std::uint32_t kAcmd12Errors = 0x1F;  // D04-D00: a rise sets AutoCmd12Err
constexpr std::uint32_t kHostCtrl2Mask = DdrMode | Enable18VoltSignaling | Cmd23Disable | AsyncIntrEnable;
constexpr std::uint32_t kBootCtrlMask = 0x00010FFF;
constexpr std::uint32_t kVoltSwitchMask = 0x0001000F;
constexpr std::uint32_t kRdLatencyMask = 0x0000FFFF;

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

SdHost::SdHost(Context& ctx, SdCard* card, SdHostOptions opt) : ctx_(ctx), card_(card), opt_(std::move(opt)) {
  reset_all();
  // Taken at construction, so that a card already in the slot does not latch an insertion on the
  // first access.
  last_inserted_ = card_present();
}

// Scheduled callbacks hold this pointer, so none may stay on the clock after the object is gone.
SdHost::~SdHost() {
  cancel(kCmd);
  cancel(kDat);
}

// ---------------------------------------------------------------------------------------------
// Register access

bool SdHost::accepts(std::uint32_t off, unsigned size) const {
  if (size != 1 && size != 2 && size != 4) return false;
  if (off % size != 0 || off + size > 0x100) return false;
  // Each byte must belong to a register, so an aligned access that touches a gap is refused as a
  // whole.
  for (std::uint32_t o = off; o < off + size; ++o)
    if (!reg_at(o)) return false;
  return true;
}

// For each register covered, the value is taken first and the fault counters go down afterwards,
// so a fault lasting 1 read is visible in exactly that read.
std::uint32_t SdHost::read(std::uint32_t off, unsigned size) {
  sync();
  std::uint32_t v = 0;
  each_register(off, size, [&](const RegInfo& r, std::uint32_t o, std::uint32_t hi, std::uint32_t mask) {
    if (r.off == sdreg::Buffer) {
      ctx_.halt(opt_.name + ": buffer data port read (PIO is not modelled)");
      v = 0;
      return false;
    }
    // Episodes of a stuck inhibit begin with the read that first sees them.
    if (r.off == sdreg::State && (mask & 0xFF) && opt_.apply_faults) {
      for (const Rule* rule : ctx_.faults.active({FaultKind::InhibitStuck}, ctx_.clock.now())) {
        std::string which = rule->param("which", "");
        // kNever stands for "forever": read_side_effects() does not count it down.
        std::uint64_t reads = rule->param("reads", "") == "forever" ? kNever : rule->param_u64("reads", 1);
        bool started = false;
        for (int w = 0; w < 2; ++w) {
          if (!which.empty() && which != (w ? "dat" : "cmd")) continue;
          // A nonzero count means that an episode is already running, which further reads must not
          // restart. Index 0 is the command line and 1 the data line; an empty "which" selects
          // both.
          if (stuck_reads_[w] == 0) {
            stuck_reads_[w] = reads;
            started = true;
          }
        }
        if (started)
          ctx_.faults.fire(rule, ctx_.clock.now(),
                           opt_.name + ": inhibit " + (which.empty() ? "cmd+dat" : which) + " stuck for " +
                               rule->param("reads", "1") + " reads");
      }
    }
    std::uint32_t rv = reg_value(r.off);
    read_side_effects(r.off, mask);
    // Moves each byte from its lane in the register to its lane in the access: for a 2-byte read
    // at 0x12, register bits 23:16 become result bits 7:0.
    for (std::uint32_t b = o; b < hi; ++b) v |= ((rv >> (8 * (b - r.off))) & 0xFFu) << (8 * (b - off));
    return true;
  });
  return v;
}

void SdHost::read_side_effects(std::uint32_t base, std::uint32_t mask) {
  switch (base) {
    case sdreg::State:
      // Only reads that include the low byte count, since that is the byte in which the withheld
      // or stuck bits are seen.
      if (mask & 0xFF)
        for (auto& n : stuck_reads_)
          if (n != 0 && n != kNever) --n;
      break;
    case sdreg::ClkCtrl:
      if ((mask & 0xFF) && clk_withheld_reads_ != 0 && clk_withheld_reads_ != kNever) --clk_withheld_reads_;
      break;
    case sdreg::Reset:
      if (reset_withheld_reads_ != 0 && reset_withheld_reads_ != kNever) --reset_withheld_reads_;
      break;
    default: break;
  }
}

// Matches the offset of the access itself, so a 32-bit write at 0x0C is not listed under 0x0E.
// Values are as written, before any masking.
std::vector<std::uint32_t> SdHost::writes_to(std::uint32_t off) const {
  std::vector<std::uint32_t> out;
  for (const auto& w : writes_)
    if (w.offset == off) out.push_back(w.value);
  return out;
}

void SdHost::write(std::uint32_t off, unsigned size, std::uint32_t value) {
  // Logged before it takes effect, so writes that the model then ignores are in the list too.
  writes_.push_back({ctx_.clock.now(), ctx_.current_pc(), off, size, value});
  sync();
  // Registers are taken in address order, so that a 32-bit write at 0x0C sets the transfer
  // mode before it issues the command.
  each_register(off, size, [&](const RegInfo& r, std::uint32_t o, std::uint32_t hi, std::uint32_t mask) {
    std::uint32_t lanes = 0;
    for (std::uint32_t b = o; b < hi; ++b) lanes |= ((value >> (8 * (b - off))) & 0xFFu) << (8 * (b - r.off));
    // Bytes not written keep their current value. Writing 0xAB to byte 1 of a register holding
    // 0x11223344 gives lanes 0xAB00, mask 0xFF00 and merged 0x1122AB44. The mask goes along
    // because some registers must know which bytes were really written.
    std::uint32_t merged = (reg_value(r.off) & ~mask) | lanes;
    reg_write(r.off, r.width, merged, mask);
    return true;
  });
}

// Must stay free of side effects: write() calls it too, to merge partial writes, and must not use
// up the reads a fault is counted in.
std::uint32_t SdHost::reg_value(std::uint32_t base) {
  switch (base) {
    case sdreg::DmaAddr: return dma_addr_;
    case sdreg::BlockSz: return blksz_;
    case sdreg::BlockCnt: return blkcnt_;
    case sdreg::Argument: return arg_;
    case sdreg::XfrMode: return xfrmode_;
    case sdreg::Cmd: return cmd_;
    case 0x10: return resp_[0];
    case 0x14: return resp_[1];
    case 0x18: return resp_[2];
    case 0x1C: return resp_[3];
    case sdreg::State: return present_state();
    case sdreg::Host: return host_;
    case sdreg::Power: return power_;
    case sdreg::Gap: return gap_;
    case sdreg::Wakeup: return wakeup_;
    case sdreg::ClkCtrl: {
      std::uint16_t v = clk_ & static_cast<std::uint16_t>(~InternalClkStable);
      // The internal clock counts as stable as soon as it is enabled, unless a fault still
      // withholds the bit.
      if ((clk_ & InternalClkEn) && clk_withheld_reads_ == 0) v |= InternalClkStable;
      return v;
    }
    case sdreg::Tmo: return tmo_;
    // A reset takes effect within the write, so its bits read back as 0 unless a fault keeps them
    // visible.
    case sdreg::Reset: return reset_withheld_reads_ ? reset_withheld_bits_ : 0;
    // The summary bit is derived from eis_; it goes away when the last error bit is cleared, not
    // by a write to this register.
    case sdreg::NorIntSta: return nis_ | (eis_ ? ErrInterrupt : 0);
    case sdreg::ErrIntSta: return eis_;
    case sdreg::NorIntStaEn: return nis_en_;
    case sdreg::ErrIntStaEn: return eis_en_;
    case sdreg::NorIntSigEn: return nis_sig_;
    case sdreg::ErrIntSigEn: return eis_sig_;
    case sdreg::Acmd12Status: return acmd12_;
    case 0x40: return opt_.capabilities;
    case 0x48: return opt_.max_current;
    case sdreg::AdmaAddr: return adma_addr_;
    case sdreg::BootCtrl: return boot_ctrl_;
    case sdreg::BootStatus: return opt_.boot_status;
    case sdreg::BlkCntCmd23: return blk_cnt_cmd23_;
    case sdreg::VoltSwitch: return volt_switch_;
    case sdreg::RdLatencyCtrl: return rd_latency_;
    case sdreg::SlotIntVer: {
      // The interrupt line follows latched status bits whose signal enable is set. Clearing either
      // side drops it.
      bool irq = (nis_ & nis_sig_) || (eis_ & eis_sig_);
      return (std::uint32_t{opt_.vendor_version} << 24) | (1u << 16) /* version 2.00 */ | (irq ? 1u : 0u);
    }
    default: return 0;  // Buffer, Capability/MaxCurrent word 1, AdmaStatus
  }
}

void SdHost::reg_write(std::uint32_t base, unsigned /*width*/, std::uint32_t merged, std::uint32_t mask) {
  switch (base) {
    case sdreg::DmaAddr: write_dma_addr(merged, (mask & 0xFF000000u) != 0); break;
    case sdreg::BlockSz:
    case sdreg::BlockCnt:
      // A running transfer counts BlockCnt down itself, so a write now would disturb what the
      // driver reads back.
      if (xf_.active) {
        violation(base, "block size/count written during a transfer: ignored");
        break;
      }
      (base == sdreg::BlockSz ? blksz_ : blkcnt_) = static_cast<std::uint16_t>(merged);
      break;
    case sdreg::Argument: arg_ = merged; break;
    case sdreg::XfrMode:
      if (inhibit_dat_) {
        violation(base, "XfrMode written while Command Inhibit (DAT) is set: ignored");
        break;
      }
      xfrmode_ = static_cast<std::uint16_t>(merged & kXfrModeMask);
      break;
    case sdreg::Cmd:
      // The command starts with the write that covers the high byte. A byte-wise driver can write
      // the low byte first, which only stores the flags, and then the high byte, which issues both
      // together.
      if (mask & 0xFF00u) {
        issue(static_cast<std::uint16_t>(merged & kCmdMask));
      } else if (!inhibit_cmd_) {
        cmd_ = static_cast<std::uint16_t>(merged & kCmdMask);
      }
      break;
    case sdreg::Buffer: ctx_.halt(opt_.name + ": buffer data port written (PIO is not modelled)"); break;
    case sdreg::Host: host_ = static_cast<std::uint8_t>(merged & kHostMask); break;
    case sdreg::Power: write_power(static_cast<std::uint8_t>(merged)); break;
    case sdreg::Gap:
      gap_ = static_cast<std::uint8_t>(merged & kGapMask);
      if ((gap_ & StopAtGap) && xf_.active) ctx_.halt(opt_.name + ": stop at block gap is not modelled");
      break;
    case sdreg::Wakeup: wakeup_ = static_cast<std::uint8_t>(merged & kWakeupMask); break;
    case sdreg::ClkCtrl: write_clock(static_cast<std::uint16_t>(merged)); break;
    case sdreg::Tmo: tmo_ = static_cast<std::uint8_t>(merged & 0x0F); break;
    // The mask is needed because merged can still hold reset bits that a fault keeps readable;
    // without it they would start another reset.
    case sdreg::Reset: write_reset(static_cast<std::uint8_t>(merged & mask & 0x07)); break;
    // Writing 1 clears a bit. The mask limits this to the bytes written: the other bytes of merged
    // hold the current status, and would clear bits the driver did not name.
    case sdreg::NorIntSta: nis_ &= static_cast<std::uint16_t>(~(merged & mask & kNisW1c)); break;
    case sdreg::ErrIntSta: eis_ &= static_cast<std::uint16_t>(~(merged & mask & kEisMask)); break;
    case sdreg::NorIntStaEn: nis_en_ = static_cast<std::uint16_t>(merged & kNisEnMask); break;
    case sdreg::ErrIntStaEn: eis_en_ = static_cast<std::uint16_t>(merged & kEisMask); break;
    case sdreg::NorIntSigEn: nis_sig_ = static_cast<std::uint16_t>(merged & kNisEnMask); break;
    case sdreg::ErrIntSigEn: eis_sig_ = static_cast<std::uint16_t>(merged & kEisMask); break;
    // Status and control share this register: the status bits are kept whatever is written, and
    // the control bits are replaced.
    case sdreg::Acmd12Status: acmd12_ = (acmd12_ & kAcmd12StatusBits) | (merged & kHostCtrl2Mask); break;
    case sdreg::AdmaAddr: adma_addr_ = merged; break;
    case sdreg::BootCtrl: boot_ctrl_ = merged & kBootCtrlMask; break;
    case sdreg::BlkCntCmd23: blk_cnt_cmd23_ = merged; break;
    case sdreg::VoltSwitch: volt_switch_ = merged & kVoltSwitchMask; break;
    case sdreg::RdLatencyCtrl: rd_latency_ = merged & kRdLatencyMask; break;
    default: break;  // read-only registers ignore writes
  }
}

std::uint32_t SdHost::present_state() const {
  std::uint32_t s = CardStateStable | WPSWPinLv | CmdLineLv | DatLineLvHi4;
  // A fault can show an inhibit bit although the line is idle, so real state and stuck() are
  // combined.
  if (inhibit_cmd_ || stuck(false)) s |= CmdInhibitCmd;
  if (inhibit_dat_ || stuck(true)) s |= CmdInhibitDat;
  if (dat_active_) s |= DatLineAct;
  if (write_active_) s |= WriteXfrAct;
  if (read_active_) s |= ReadXfrAct;
  bool ins = card_present();
  if (ins) s |= CardInserted | CDPinLv;
  bool dat0_low = (ins && card_->dat0_busy()) || ctx_.clock.now() < dat0_low_until_;
  // The field holds the levels of DAT3 to DAT0. 0xE is binary 1110: DAT0 low, the other three
  // high.
  s |= dat0_low ? (0xEu << 20) : DatLineLvLo4;
  return s;
}

// Runs at the start of each register access. A card change is therefore latched at the next
// access, not at the moment the card moves.
void SdHost::sync() {
  bool ins = card_present();
  if (ins != last_inserted_) {
    last_inserted_ = ins;
    latch(ins ? CardInsertion : CardRemoval);
    if (!ins) power_ &= static_cast<std::uint8_t>(~BusPower);  // no card: bus power drops
  }
  // The base clock comes from a callback and can return without a write to ClkCtrl, so a parked
  // step is tried again here too.
  if (stall_ != Stall::None) resume_stall();
}

void SdHost::write_clock(std::uint16_t v) {
  // Read before clk_ and eff_div_ change, to tell further down whether this write stopped a
  // running clock.
  const std::uint64_t f_old = card_clock_hz();
  std::uint16_t old = clk_;
  std::uint16_t n = v & kClkMask;
  std::uint8_t sel = static_cast<std::uint8_t>(n >> 8);
  if (std::popcount(sel) > 1) violation(sdreg::ClkCtrl, "SDClkFreqSel " + hex(sel) + " has more than one bit set");
  bool old_en = old & SDClkEnable, new_en = n & SDClkEnable;
  // On such a change the register takes the new selector but eff_div_ keeps the old one, so
  // card_clock_hz() goes on with the old frequency.
  if (old_en && new_en && (old >> 8) != sel) {
    // The controller keeps the running frequency until SDCLK is stopped.
    violation(sdreg::ClkCtrl, "SDClkFreqSel changed while SDClkEnable is set");
  } else {
    eff_div_ = sel;
  }
  clk_ = n;
  // Only the rising edge of InternalClkEn starts a withheld episode; rewriting the register with
  // the bit already set does not.
  if (!(old & InternalClkEn) && (n & InternalClkEn) && opt_.apply_faults) {
    for (const Rule* r : ctx_.faults.active({FaultKind::Withheld}, ctx_.clock.now())) {
      if (r->param("bit", "") != "clk-stable") continue;
      clk_withheld_reads_ = r->param("reads", "") == "forever" ? kNever : r->param_u64("reads", 1);
      ctx_.faults.fire(r, ctx_.clock.now(), opt_.name + ": InternalClkStable withheld for " + r->param("reads", "1") + " reads");
      break;
    }
  }
  if (!(n & InternalClkEn)) clk_withheld_reads_ = 0;
  if (f_old != 0 && card_clock_hz() == 0 && (inhibit_cmd_ || inhibit_dat_))
    violation(sdreg::ClkCtrl, "SD clock stopped while Command Inhibit is set");
  if (stall_ != Stall::None) resume_stall();
}

// SDHCI's clock-change sequence stops SDCLK (SD Clock Enable 0) before its frequency changes and
// starts it again only once the internal clock is stable. The card clock derives from the base
// clock, so a base-clock change under a running SDCLK changes the card's clock without that stop:
// runt or stretched pulses on the CLK line.
void SdHost::base_clock_changed(std::uint64_t old_hz, std::uint64_t new_hz) {
  if (!(clk_ & InternalClkEn) || !(clk_ & SDClkEnable)) return;
  violation(sdreg::ClkCtrl, "base clock changed under a running SD clock (SDClkEnable set): " +
                                std::to_string(old_hz) + " Hz to " + std::to_string(new_hz) + " Hz");
}

void SdHost::write_power(std::uint8_t v) {
  std::uint8_t n = v & kPowerMask;
  if (!card_present()) n &= static_cast<std::uint8_t>(~BusPower);
  if (n & BusPower) {
    unsigned volt = (n >> 1) & 7;
    // The voltage code must be one that the capabilities announce in bits 24 to 26. A mismatch is
    // recorded, and the power is set all the same.
    bool ok = (volt == 7 && (opt_.capabilities & (1u << 24))) || (volt == 6 && (opt_.capabilities & (1u << 25))) ||
              (volt == 5 && (opt_.capabilities & (1u << 26)));
    if (!ok) violation(sdreg::Power, "BusPower set with an unsupported BusVoltagSel " + std::to_string(volt));
  }
  power_ = n;
}

void SdHost::write_dma_addr(std::uint32_t v, bool byte3) {
  // A paused transfer goes on when the top byte is written. Lower bytes written before it only
  // collect in dma_addr_, so a driver may write the address in pieces.
  if (xf_.active && xf_.paused) {
    dma_addr_ = v;
    if (!byte3) return;  // the restart comes with the write of the top byte
    if (v != xf_.addr)
      violation(sdreg::DmaAddr, "SDMA resumed at " + hex(v) + " instead of the boundary address " + hex(xf_.addr));
    // The transfer follows the address the driver gave, even where that differs from the boundary.
    // paused is cleared before move_block(), which may pause again at the next boundary.
    xf_.addr = v;
    xf_.paused = false;
    move_block();
    return;
  }
  // The register is the host's only while no transaction runs (or at a pause): a write now is
  // recorded, whatever its value, and does not move the transfer.
  if (xf_.active)
    violation(sdreg::DmaAddr, "DmaAddr written during a running SDMA transfer (" + hex(v) + ")");
  dma_addr_ = v;
}

void SdHost::write_reset(std::uint8_t v) {
  if (v & SoftwareResetAll) {
    reset_all();
  } else {
    if (v & SoftwareResetCmd) reset_cmd();
    if (v & SoftwareResetDat) reset_dat();
  }
  // The reset itself has been done by now; the fault only delays when its bits read back as 0.
  if (v && opt_.apply_faults) {
    for (const Rule* r : ctx_.faults.active({FaultKind::Withheld}, ctx_.clock.now())) {
      if (r->param("bit", "") != "reset") continue;
      reset_withheld_bits_ = v;
      reset_withheld_reads_ = r->param("reads", "") == "forever" ? kNever : r->param_u64("reads", 1);
      ctx_.faults.fire(r, ctx_.clock.now(), opt_.name + ": reset " + hex(v) + " withheld for " + r->param("reads", "1") + " reads");
      break;
    }
  }
}

void SdHost::reset_all() {
  cancel(kCmd);
  cancel(kDat);
  ++dat_gen_;
  // Must come before the registers are cleared, because it stores the transfer's last address in
  // dma_addr_.
  end_transaction();
  dma_addr_ = arg_ = 0;
  blksz_ = blkcnt_ = xfrmode_ = cmd_ = 0;
  resp_ = {};
  host_ = power_ = gap_ = wakeup_ = tmo_ = 0;
  clk_ = 0;
  eff_div_ = 0;
  nis_ = eis_ = nis_en_ = eis_en_ = nis_sig_ = eis_sig_ = 0;
  acmd12_ = adma_addr_ = 0;
  // These four registers return to the values given in the options, not to 0.
  boot_ctrl_ = opt_.boot_ctrl & kBootCtrlMask;
  blk_cnt_cmd23_ = opt_.blk_cnt_cmd23;
  volt_switch_ = opt_.volt_switch & kVoltSwitchMask;
  rd_latency_ = opt_.rd_latency_ctrl & kRdLatencyMask;
  inhibit_cmd_ = false;
  clk_withheld_reads_ = 0;
  stuck_reads_[0] = stuck_reads_[1] = 0;  // the lines are idle again
}

// Leaves the data side alone. A data command still waiting for its response will not reach
// start_data(), so Command Inhibit (DAT) stays set until that side is reset as well.
void SdHost::reset_cmd() {
  cancel(kCmd);
  inhibit_cmd_ = false;
  nis_ &= static_cast<std::uint16_t>(~CmdDone);
}

void SdHost::reset_dat() {
  cancel(kDat);
  // A response may still be pending in the kCmd domain. The new generation tells on_response() not
  // to start data for a transaction that is gone.
  ++dat_gen_;
  end_transaction();
  nis_ &= static_cast<std::uint16_t>(~(XfrDone | BlockGapEvent | DmaInterrupt | BufWriteReady | BufReadReady));
  gap_ &= static_cast<std::uint8_t>(~(StopAtGap | ContinueReq));
}

// Only status bits enabled at this moment are latched. An event that arrives while its enable is 0
// is lost, and enabling the bit later does not bring it back.
void SdHost::latch(std::uint16_t nis, std::uint16_t eis) {
  nis_ |= nis & nis_en_;
  eis_ |= eis & eis_en_;
}

void SdHost::violation(std::uint32_t off, const std::string& rule) { ctx_.violation(opt_.name, off, rule); }

// ---------------------------------------------------------------------------------------------
// Commands

bool SdHost::card_present() const { return card_ && card_->inserted(); }

bool SdHost::card_powered() const { return !opt_.require_bus_power || (power_ & BusPower); }

bool SdHost::stuck(bool dat) const { return stuck_reads_[dat ? 1 : 0] != 0; }

// Checks the command against the inhibits and the supported set-ups, records the transfer, asks
// the card, and schedules one event in kCmd. That event, on_response() or on_cmd_timeout(), clears
// the command inhibit again.
void SdHost::issue(std::uint16_t c) {
  const std::uint8_t index = static_cast<std::uint8_t>((c >> 8) & 0x3F);
  const unsigned rsp = c & RspTypeMask;
  const bool data = c & DataPresentSel;
  const bool busy = rsp == Rsp48Busy;
  // Abort is a field value with both type bits set, so the whole field is compared; testing for
  // any bit would also match suspend and resume.
  const bool abort = (c & CmdTypeAbort) == CmdTypeAbort;
  if (inhibit_cmd_ || stuck(false)) {
    violation(sdreg::Cmd, "CMD" + std::to_string(index) + " written while Command Inhibit (CMD) is set: ignored");
    return;
  }
  // An abort command passes although the data line is in use, since stopping a running transfer is
  // its purpose.
  if ((data || busy) && !abort && (inhibit_dat_ || stuck(true))) {
    violation(sdreg::Cmd, "CMD" + std::to_string(index) +
                              " with data or busy written while Command Inhibit (DAT) is set: ignored");
    return;
  }
  const bool multi = xfrmode_ & MultiBlockSel;
  if (data) {
    // Unsupported set-ups halt before any state changes, so cmd_ and the inhibit flags still
    // describe the previous command.
    if (!(xfrmode_ & DmaEnable)) {
      ctx_.halt(opt_.name + ": data command without DmaEnable (PIO is not modelled)");
      return;
    }
    if (host_ & DmaSelect) {
      ctx_.halt(opt_.name + ": data command with DmaSelect 1 (ADMA is not modelled)");
      return;
    }
    if ((blksz_ & 0xFFF) == 0) {
      ctx_.halt(opt_.name + ": data command with a block size of 0");
      return;
    }
    if (multi && (!(xfrmode_ & BlockCntEnable) || blkcnt_ == 0)) {
      ctx_.halt(opt_.name + ": multi-block transfer without a block count (an open-ended transfer is not modelled)");
      return;
    }
  }
  cmd_ = c;
  ++issued_;
  inhibit_cmd_ = true;
  // A command with a busy response occupies DAT0 as well, so it holds the data side like a data
  // command.
  if (data || busy) {
    inhibit_dat_ = true;
    dat_index_ = index;
  }
  if (data) {
    // The transfer works on its own copy of the set-up. Register writes after this point do not
    // alter its direction, block size or block total.
    xf_ = Transfer{};
    xf_.active = true;
    xf_.read = xfrmode_ & DataXfrDirSel;
    xf_.index = index;
    xf_.auto_cmd12 = (xfrmode_ & ACmd12Enable) && multi;
    xf_.count_down = multi && (xfrmode_ & BlockCntEnable);
    xf_.block_size = blksz_ & 0xFFFu;
    // A single-block transfer moves one block whatever BlockCnt holds.
    xf_.blocks_total = multi ? blkcnt_ : 1u;
    // Field values 0 to 7 select boundaries from 4 KiB to 512 KiB, doubling at each step.
    xf_.boundary = 4096u << ((blksz_ >> 12) & 7u);
    xf_.addr = dma_addr_;
    if (tmo_ == 15) violation(sdreg::Tmo, "DataTimeoutCounter 15 is reserved");
  }

  const BusConfig b = bus();
  const Ticks now = ctx_.clock.now();
  // 48 clocks for the command frame and 64 for the wait without an answer: 112 in all.
  const Ticks silence = clocks(48 + 64);
  if (b.clock_hz == 0) {
    violation(sdreg::Cmd, "CMD" + std::to_string(index) + " issued with the SD clock stopped");
    // With the clock stopped, clocks() counts at the frequency the divider would give, so the
    // time-out still arrives.
    schedule(kCmd, now + silence, [this, c] { on_cmd_timeout(c); });
    return;
  }
  // Recorded when the condition begins (or its clock changes), not for every command under it.
  const bool hs_violation = !b.high_speed && b.clock_hz > 25'000'000;
  if (hs_violation && (!hs_violating_ || b.clock_hz != hs_clock_))
    violation(sdreg::Host, "SD clock of " + std::to_string(b.clock_hz) + " Hz with HiSpeedEnable 0");
  hs_violating_ = hs_violation;
  hs_clock_ = b.clock_hz;
  // Captured now and compared in on_response(), to notice a data-side reset in between.
  const std::uint64_t gen = dat_gen_;
  if (!card_present() || !card_powered()) {
    if (card_present()) violation(sdreg::Power, "CMD" + std::to_string(index) + " issued with BusPower off");
    // A command that expects no response is complete once it has gone out, whoever listens.
    if (rsp == RspNone)
      schedule(kCmd, now + clocks(48), [this, c, gen] { on_response(c, CommandOutcome{}, gen); });
    else
      schedule(kCmd, now + silence, [this, c] { on_cmd_timeout(c); });
    return;
  }
  // The card acts on the command here, at the time of issue; only the host's view of the result is
  // delayed.
  CommandOutcome out = card_->command(index, arg_, b);
  if (rsp == RspNone) {
    schedule(kCmd, now + clocks(48), [this, c, out, gen] { on_response(c, out, gen); });
  } else if (out.response.bits == 0) {
    schedule(kCmd, now + silence, [this, c] { on_cmd_timeout(c); });
  } else {
    // At least one tick, so that the response does not fall in the same tick as the write that
    // issued the command.
    schedule(kCmd, now + std::max<Ticks>(out.response_ticks, 1), [this, c, out, gen] { on_response(c, out, gen); });
  }
}

SdHost::Decoded SdHost::decode(const ResponseFrame& f, unsigned bits, std::uint8_t index) const {
  // What the host samples: the card's frame, then the pulled-up line.
  std::array<std::uint8_t, 17> b{};
  for (unsigned i = 0; i < bits; ++i) {
    // Positions beyond the card's frame read as 1. A response shorter than the host expects is
    // thus checked with ones at its end.
    unsigned bit = i < f.bits ? (f.raw[i / 8] >> (7 - i % 8)) & 1u : 1u;
    b[i / 8] = static_cast<std::uint8_t>(b[i / 8] | (bit << (7 - i % 8)));
  }
  Decoded d;
  if (bits == 48) {
    d.end_bit_ok = b[5] & 1u;
    // In a 48-bit response the CRC covers bytes 0 to 4 and sits in bits 7:1 of byte 5, above the
    // end bit.
    d.crc_ok = sd_crc7(b.data(), 5) == (b[5] >> 1);
    d.index_ok = (b[0] & 0x3F) == index;
    d.rep[0] = (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
  } else {
    d.end_bit_ok = b[16] & 1u;
    // In a 136-bit response the CRC leaves out the first byte and covers bytes 1 to 15. In the
    // copy below, k = 0 puts b[15] in the low byte of rep[0], and k = 14 puts b[1] in bits 23:16
    // of rep[3].
    d.crc_ok = sd_crc7(b.data() + 1, 15) == (b[16] >> 1);
    d.index_ok = true;
    // Response bits 127:8 land in bits 119:0 of the Response registers.
    for (unsigned k = 0; k < 15; ++k) d.rep[k / 4] |= std::uint32_t{b[15 - k]} << (8 * (k % 4));
  }
  return d;
}

void SdHost::on_response(std::uint16_t c, CommandOutcome out, std::uint64_t gen) {
  const unsigned rsp = c & RspTypeMask;
  const std::uint8_t index = static_cast<std::uint8_t>((c >> 8) & 0x3F);
  inhibit_cmd_ = false;
  std::uint16_t eis = 0;
  if (rsp != RspNone) {
    // The length comes from the response type in the command, not from what the card sent.
    Decoded d = decode(out.response, rsp == Rsp136 ? 136 : 48, index);
    if (rsp == Rsp136)
      resp_ = d.rep;
    else
      resp_[0] = d.rep[0];
    if (!d.end_bit_ok) eis |= CmdEndBitErr;
    // CRC and index are checked only when the command asks for it, because some SD responses, such
    // as R3, carry neither.
    if ((c & CmdCrcCheck) && !d.crc_ok) eis |= CmdCrcErr;
    if ((c & CmdIndexCheck) && !d.index_ok) eis |= CmdIndexErr;
  }
  if (opt_.apply_faults) {
    for (const Rule* r : ctx_.faults.active({FaultKind::SpuriousError}, ctx_.clock.now())) {
      // Rules without "bits" describe other errors, such as those of Auto-CMD12, and are passed
      // over.
      if (r->param("bits", "").empty()) continue;
      eis |= static_cast<std::uint16_t>(r->param_u64("bits", 0) & kEisMask);
      ctx_.faults.fire(r, ctx_.clock.now(), opt_.name + ": spurious error " + r->param("bits", "") + " at CMD" + std::to_string(index));
      break;
    }
  }
  // CmdDone is latched together with any error bits, and a data phase starts below even then.
  latch(CmdDone, eis);
  if (gen != dat_gen_) return;  // the DAT side was reset meanwhile
  if (c & DataPresentSel) {
    if (xf_.active) start_data(out.data);
  } else if (rsp == Rsp48Busy) {
    dat_active_ = true;
    // Waits in the kDat domain, so a command-side reset leaves the wait running and a data-side
    // reset ends it.
    wait_dat0(kDat, ctx_.clock.now(), [this] { complete_transfer(); });
  }
}

void SdHost::on_cmd_timeout(std::uint16_t c) {
  inhibit_cmd_ = false;
  // issue() had already taken the data side for this command; with no response, no data or busy
  // phase will come to release it.
  if ((c & DataPresentSel) || (c & RspTypeMask) == Rsp48Busy) end_transaction();
  latch(0, CmdTimeoutErr);
}

// ---------------------------------------------------------------------------------------------
// Data

std::uint64_t SdHost::remaining_bytes() const {
  // What is left of the current block plus the blocks after it. For 4 blocks of 512 with 1 done
  // and 128 bytes moved: 384 + 2 * 512 = 1408. The comparisons keep the unsigned subtractions from
  // wrapping.
  std::uint64_t rest_of_block = xf_.block_size > xf_.buf_pos ? xf_.block_size - xf_.buf_pos : 0;
  std::uint64_t later = xf_.blocks_total > xf_.blocks_done + 1 ? xf_.blocks_total - xf_.blocks_done - 1 : 0;
  return rest_of_block + later * xf_.block_size;
}

void SdHost::start_data(DataPhase phase) {
  // False when the card is not in the data phase the host expects. A read then gets no block and a
  // write no CRC status, which both end in a data time-out.
  xf_.card_ready = xf_.read ? (phase == DataPhase::Read || phase == DataPhase::BusTestRead)
                            : (phase == DataPhase::Write || phase == DataPhase::BusTestWrite);
  xf_.begin = ctx_.clock.now();
  dat_active_ = true;
  (xf_.read ? read_active_ : write_active_) = true;
  if (xf_.read)
    start_read_block();
  else
    start_write_block();
}

void SdHost::start_read_block() {
  if (stalls(Stall::ReadBlock)) return;
  const Ticks t0 = ctx_.clock.now();
  ReadBlock rb;
  xf_.bus = bus();
  if (xf_.card_ready && card_present()) rb = card_->read_block(xf_.bus, t0);
  const Ticks limit = t0 + data_timeout();
  // A block that comes too late is treated like a missing one: the error falls at the limit, not
  // at the time the card would have been ready.
  if (!rb.present || rb.ready_at > limit) {
    schedule(kDat, limit, [this] { data_error(DataTimeoutErr); });
    return;
  }
  const Ticks at = std::max(rb.ready_at, t0);
  // The lambda is mutable so that it can move the block's data on instead of copying it.
  schedule(kDat, at, [this, rb = std::move(rb)]() mutable { on_read_block(std::move(rb)); });
}

void SdHost::on_read_block(ReadBlock rb) {
  // A block whose length differs from BlockSz is reported as a CRC error as well.
  if (!rb.crc_ok || rb.data.size() != xf_.block_size) {
    data_error(DataCrcErr);
    return;
  }
  xf_.buf = std::move(rb.data);
  xf_.buf_pos = 0;
  move_block();
}

void SdHost::move_block() {
  // One memory call per contiguous segment; the DMA pauses at every buffer boundary that still
  // has data after it, inside a block too, and carries on from there when DmaAddr is written.
  while (xf_.buf_pos < xf_.buf.size()) {
    // Bytes up to the next boundary. With a 4096-byte boundary, a 512-byte block at 0x1F00 has
    // room for 256: they are copied, the DMA pauses at 0x2000, and the other 256 follow after the
    // resume.
    std::uint32_t room = xf_.boundary - (xf_.addr % xf_.boundary);
    std::size_t n = std::min<std::size_t>(room, xf_.buf.size() - xf_.buf_pos);
    std::uint8_t* data = xf_.buf.data() + xf_.buf_pos;
    if (!(xf_.read ? ctx_.memory.write(xf_.addr, data, n) : ctx_.memory.read(xf_.addr, data, n))) {
      ctx_.halt(opt_.name + (xf_.read ? ": SDMA write to " : ": SDMA read from ") + hex(xf_.addr) + " outside RAM");
      end_transaction();
      return;
    }
    xf_.addr += static_cast<std::uint32_t>(n);
    xf_.buf_pos += n;
    // No pause when the transfer's last byte ends on the boundary. If a pause falls at the end of
    // a block, buf_pos already equals the size, so the resumed call skips the loop and finishes
    // the block.
    if (xf_.addr % xf_.boundary == 0 && remaining_bytes() > 0) {
      pause();
      return;
    }
  }
  if (xf_.read)
    read_block_moved();
  else
    send_write_block();
}

void SdHost::read_block_moved() {
  ++xf_.blocks_done;
  // The register shows the blocks still to go, but only in a multi-block transfer with the count
  // enabled.
  if (xf_.count_down && blkcnt_) --blkcnt_;
  if (xf_.blocks_done < xf_.blocks_total) {
    start_read_block();
  } else {
    read_active_ = false;
    // Marks the end of the data before a possible Auto-CMD12, so that the command does not count
    // as transfer time.
    xf_.data_end = ctx_.clock.now();
    finish_data();
  }
}

void SdHost::start_write_block() {
  // Gives the buffer its full size first, because move_block() takes the number of bytes to fetch
  // from it.
  xf_.buf.assign(xf_.block_size, 0);
  xf_.buf_pos = 0;
  move_block();
}

void SdHost::send_write_block() {
  if (stalls(Stall::WriteBlock)) return;
  xf_.bus = bus();
  const unsigned w = xf_.bus.width;
  // Data bits divided by the bus width, rounded up, plus 18 clocks. A 512-byte block on 4 lines
  // takes 4096 / 4 + 18 = 1042.
  const Ticks at = ctx_.clock.now() + clocks((std::uint64_t{xf_.block_size} * 8 + w - 1) / w + 18);
  schedule(kDat, at, [this, at] {
    WriteAck ack;
    // The card is asked once the whole block has gone out, so a card removed in the meantime gives
    // no CRC status.
    if (xf_.card_ready && card_present()) {
      ack = card_->write_block(xf_.buf, xf_.bus, at);
    } else {
      ack.token = false;  // nobody answers with a CRC status
    }
    on_write_ack(ack);
  });
}

void SdHost::on_write_ack(const WriteAck& ack) {
  // With this option set, the block of CMD19 may complete without a CRC status token from the
  // card.
  const bool bus_test_block = xf_.index == 19 && opt_.cmd19_done_without_crc_status;
  if (!ack.token && !bus_test_block) {
    schedule(kDat, ctx_.clock.now() + data_timeout(), [this] { data_error(DataTimeoutErr); });
    return;
  }
  if (!ack.crc_status_ok) {
    data_error(DataCrcErr);
    return;
  }
  ++xf_.blocks_done;
  if (xf_.count_down && blkcnt_) --blkcnt_;
  const bool last = xf_.blocks_done >= xf_.blocks_total;
  if (last) {
    write_active_ = false;
    xf_.data_end = ctx_.clock.now();
  }
  // The card may hold DAT0 low after a block. Neither the next block nor the completion goes ahead
  // until it lets go or the wait times out.
  wait_dat0(kDat, ctx_.clock.now(), [this, last] {
    if (last)
      finish_data();
    else
      start_write_block();
  });
}

// Nothing is scheduled here: the transfer rests, with the data inhibit still set, until DmaAddr is
// written or a reset ends it. The register shows the address to continue from.
void SdHost::pause() {
  xf_.paused = true;
  dma_addr_ = xf_.addr;
  ++pauses_;
  latch(DmaInterrupt);
}

void SdHost::finish_data() {
  if (xf_.auto_cmd12)
    issue_auto_cmd12();
  else
    complete_transfer();
}

void SdHost::issue_auto_cmd12() {
  if (stalls(Stall::AutoCmd12)) return;
  // data_error() reads this flag to tell a CMD12 that was sent from one that was not.
  xf_.acmd12_sent = true;
  acmd12_ &= ~kAcmd12StatusBits;
  const Ticks now = ctx_.clock.now();
  CommandOutcome out;
  // Without a powered card the outcome stays empty, and the zero response length leads to the
  // time-out after 112 clocks.
  if (card_present() && card_powered()) out = card_->command(12, 0, bus());
  const Ticks at = out.response.bits ? now + std::max<Ticks>(out.response_ticks, 1) : now + clocks(48 + 64);
  schedule(kDat, at, [this, out] { on_auto_cmd12(out); });
}

void SdHost::on_auto_cmd12(CommandOutcome out) {
  std::uint32_t st = 0;
  if (out.response.bits == 0) {
    st |= ACmd12TimeoutErr;
  } else {
    Decoded d = decode(out.response, 48, 12);
    resp_[3] = d.rep[0];  // the Auto-CMD12 response has its own register; 0x10-0x18 stay
    if (!d.end_bit_ok) st |= ACmd12EndBitErr;
    if (!d.crc_ok) st |= ACmd12CrcErr;
    if (!d.index_ok) st |= ACmd12IndexErr;
  }
  if (opt_.apply_faults) {
    for (const Rule* r : ctx_.faults.active({FaultKind::SpuriousError}, ctx_.clock.now())) {
      if (r->param("acmd12", "").empty()) continue;
      st |= static_cast<std::uint32_t>(r->param_u64("acmd12", 0)) & kAcmd12StatusBits;
      ctx_.faults.fire(r, ctx_.clock.now(), opt_.name + ": Auto-CMD12 error " + r->param("acmd12", ""));
      break;
    }
  }
  acmd12_ |= st;
  // A CRC, index or end-bit error still goes on to the busy wait and XfrDone, though
  // complete_transfer() then reports the data as not delivered. Only a missing response ends the
  // transfer here, without XfrDone.
  if (st & kAcmd12Errors) latch(0, AutoCmd12Err);
  if (out.response.bits == 0) {
    end_transaction();
    return;
  }
  wait_dat0(kDat, ctx_.clock.now(), [this] { complete_transfer(); });
}

void SdHost::complete_transfer() {
  // Data delivered: every block moved and no error (an Auto-CMD12 error fails the transfer too).
  if (xf_.active) ctx_.memory.transfer_ended((acmd12_ & kAcmd12Errors) == 0);
  // Must follow the report above, since end_transaction() reports an active transfer as failed. It
  // also releases the inhibits before XfrDone is latched.
  end_transaction();
  latch(XfrDone);
  if (!opt_.apply_faults) return;
  // Rules for this command come before the general ones, and only the first is applied. dat_index_
  // lies outside xf_, so it is still known after the transfer is cleared.
  auto rules = ctx_.faults.for_command(dat_index_, {FaultKind::Dat0LowAfterDone});
  for (const Rule* r : ctx_.faults.active({FaultKind::Dat0LowAfterDone}, ctx_.clock.now())) rules.push_back(r);
  for (const Rule* r : rules) {
    Ticks t = r->param_u64("ticks", 1);
    dat0_low_until_ = ctx_.clock.now() + t;
    ctx_.faults.fire(r, ctx_.clock.now(),
                     opt_.name + ": DAT0 low for " + std::to_string(t) + " ticks after the XfrDone of CMD" +
                         std::to_string(dat_index_));
    break;
  }
}

void SdHost::data_error(std::uint16_t eis) {
  if (xf_.active && xf_.auto_cmd12 && !xf_.acmd12_sent) {
    // The transfer stopped on an error: the controller does not send its CMD12.
    acmd12_ = (acmd12_ & ~kAcmd12StatusBits) | ACmd12NotExe;
    eis |= AutoCmd12Err;
  }
  latch(0, eis);
  end_transaction();
}

// May be called with nothing active; it then just clears the flags. It does not cancel events or
// raise dat_gen_, so the resets do both themselves.
void SdHost::end_transaction() {
  if (xf_.active) {
    ctx_.memory.transfer_ended(false);  // no-op after a completion; an error or a reset delivers nothing
    dma_addr_ = xf_.addr;  // the next contiguous address
    const Ticks now = ctx_.clock.now();
    // A start of 0 means that the data phase was not reached, and an end of 0 that the data did
    // not finish; the present time stands in for either.
    ctx_.clock.note_activity(Activity::Transfer, xf_.begin ? xf_.begin : now, xf_.data_end ? xf_.data_end : now);
  }
  xf_ = Transfer{};
  inhibit_dat_ = dat_active_ = read_active_ = write_active_ = false;
  stall_ = Stall::None;
}

void SdHost::wait_dat0(Domain d, Ticks since, std::function<void()> then) {
  // The limit is fixed once, so repeated polls do not extend the time-out.
  poll_dat0(d, since, since + data_timeout(), std::move(then));
}

void SdHost::poll_dat0(Domain d, Ticks since, Ticks limit, std::function<void()> then) {
  const Ticks now = ctx_.clock.now();
  const bool busy = card_present() && card_->dat0_busy();
  if (!busy) {
    ctx_.clock.note_activity(Activity::Busy, since, now);
    // When DAT0 is already high the continuation runs at once, inside the caller, with no event in
    // between.
    then();
    return;
  }
  if (now >= limit) {
    ctx_.clock.note_activity(Activity::Busy, since, now);
    data_error(DataTimeoutErr);
    return;
  }
  Ticks t = card_->busy_until();
  // The next poll must lie in the future, or it would repeat in the same tick. It is also cut to
  // the limit, so that the time-out comes on time.
  if (t <= now) t = now + 1;
  if (t > limit) t = limit;
  schedule(d, t, [this, d, since, limit, then] { poll_dat0(d, since, limit, then); });
}

// Remembers which step to repeat. A caller must test this before it does anything else, because
// resume_stall() runs the step from its beginning.
bool SdHost::stalls(Stall at) {
  if (card_clock_hz() != 0) return false;
  stall_ = at;
  return true;
}

void SdHost::resume_stall() {
  if (card_clock_hz() == 0) return;
  Stall s = stall_;
  // Cleared before the step runs, because that step may park itself again.
  stall_ = Stall::None;
  switch (s) {
    case Stall::ReadBlock: start_read_block(); break;
    // Resumes at the sending step, as the buffer is already filled. Going through
    // start_write_block() would fetch the block again and move the DMA address on twice.
    case Stall::WriteBlock: send_write_block(); break;
    case Stall::AutoCmd12: issue_auto_cmd12(); break;
    case Stall::None: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Time

BusConfig SdHost::bus() const {
  BusConfig b;
  // The 8-bit setting takes precedence over the 4-bit one.
  b.width = (host_ & BitMode8) ? 8u : (host_ & BitMode4) ? 4u : 1u;
  b.clock_hz = card_clock_hz();
  b.high_speed = host_ & HiSpeedEnable;
  return b;
}

std::uint64_t SdHost::card_clock_hz() const {
  if (!(clk_ & InternalClkEn) || !(clk_ & SDClkEnable)) return 0;
  std::uint64_t base = opt_.base_clock_hz ? opt_.base_clock_hz() : 0;
  // Divides by twice the selector, with 0 for the undivided base: 0x01 halves it and 0x80 gives
  // base / 256. eff_div_ is used, not the register, because the two differ after a change under a
  // running clock.
  return eff_div_ == 0 ? base : base / (2u * eff_div_);
}

Ticks SdHost::clocks(std::uint64_t n) const {
  std::uint64_t f = card_clock_hz();
  if (f == 0) {  // gated: count at the frequency the divider would give
    std::uint64_t base = opt_.base_clock_hz ? opt_.base_clock_hz() : 0;
    std::uint8_t sel = static_cast<std::uint8_t>(clk_ >> 8);
    f = sel ? base / (2u * sel) : base;
  }
  // With no base clock either, each clock counts as one tick, which also avoids a division by
  // zero.
  if (f == 0) return n;
  // Rounds up, so a wait is not cut short: at 24 million ticks per second, 48 clocks at 400 kHz
  // take 2880 ticks.
  return (n * kTicksPerSecond + f - 1) / f;
}

Ticks SdHost::data_timeout() const {
  // TMCLK is 24 MHz, one tick: the time-out is 2^(13 + DataTimeoutCounter) ticks.
  unsigned t = std::min<unsigned>(tmo_ & 0x0F, 14);
  return Ticks{1} << (13 + t);
}

// Drops one event from the list by its token and leaves the clock alone; cancel() is what takes
// events off the clock.
void SdHost::forget(Domain d, std::uint64_t tok) {
  auto& v = events_[d];
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i].first == tok) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void SdHost::cancel(Domain d) {
  for (const auto& [tok, id] : events_[d]) ctx_.clock.cancel(id);
  events_[d].clear();
}

}  // namespace vboard
