/*
 * Models a UART that only transmits: a data write records the byte, hands it to the optional
 * callback and moves the board clock on by one whole frame. After that the line status reads as
 * busy for a set number of reads, or longer under a fault rule, and writing data in that state is
 * a violation. The divisor latch bit decides whether the first two registers reach the divisor or
 * the data and interrupt enable.
 */
#include "vboard/soc_uart.h"

#include "vboard/faults.h"
#include "vboard/soc_rct.h"

namespace vboard {

namespace {

constexpr std::uint8_t kByteOrWord = kWidth8 | kWidth32;

std::vector<RegDef> uart_table() {
  return {
      {Uart::kData, "DataBuf", 0, RegKind::Special, kByteOrWord, 0xFF},
      {Uart::kIer, "IrqEnable", 0, RegKind::Special, kByteOrWord, 0x0F},
      {Uart::kIir, "IrqID", 0, RegKind::Special, kByteOrWord, 0xFF},
      {Uart::kLcr, "LineCtrl", 0, RegKind::Storage, kByteOrWord, 0xFF},
      {Uart::kMcr, "ModemCtrl", 0, RegKind::Storage, kByteOrWord, 0x3F},
      {Uart::kLsr, "LineStatus", 0, RegKind::Special, kByteOrWord, 0xFF},
  };
}

}  // namespace

Uart::Uart(Context& ctx, Options opt) : SocBlockOf(ctx, "uart0", uart_table()), opt_(std::move(opt)) {}

// Counts in sixteenths of a bit, each lasting divisor x clock divider ticks. With 8N1, divisor 1
// and divider 13, that is 16 x (1 + 8 + 0) + 16 = 160 sixteenths, or 2080 ticks.
Ticks Uart::frame_ticks() const {
  const std::uint32_t lcr = stored(kLcr);
  const unsigned data = 5 + (lcr & 3u);
  const unsigned parity = (lcr >> 3) & 1u;
  // Stop bits in sixteenths of a bit: one, or two (one and a half with five data bits).
  const unsigned stop16 = (lcr & 4u) == 0 ? 16 : (data == 5 ? 24 : 32);
  const Ticks sixteenths = 16 * (1 + data + parity) + stop16;
  const Ticks divider = opt_.rct ? opt_.rct->uart_divider() : 1;
  return sixteenths * divisor_latch() * divider;
}

std::uint32_t Uart::read_reg(const RegDef& r) {
  switch (r.offset) {
    case kData:
      return dlab() ? dll_ : 0;  // the receiver never has data
    case kIer:
      return dlab() ? dlm_ : (slot(r) & r.bits);
    case kIir:
      return 0x01;  // no interrupt pending
    case kLsr: {
      // Ordinary busy reads are used up first, then withheld ones; a new fault rule is considered
      // only when neither is pending.
      if (busy_reads_left_ > 0) {
        --busy_reads_left_;
        return 0;
      }
      if (withheld_forever_) return 0;
      if (withheld_left_ > 0) {
        --withheld_left_;
        return 0;
      }
      for (const Rule* rule : ctx_.faults.active({FaultKind::Withheld}, ctx_.clock.now())) {
        if (rule->param("bit", "") != "tx-empty") continue;
        const std::string reads = rule->param("reads", "1");
        withheld_forever_ = reads == "forever";
        // This read already counts as one of the withheld reads: with a count of 3, two more
        // return 0 after it.
        withheld_left_ = withheld_forever_ ? 0 : rule->param_u64("reads", 1) - 1;
        ctx_.faults.fire(rule, ctx_.clock.now(), "uart0 tx-empty withheld for " + reads + " reads");
        return 0;
      }
      return kLsrThre | kLsrTemt;
    }
    default:
      return SocBlock::read_reg(r);
  }
}

void Uart::write_reg(const RegDef& r, std::uint32_t merged, unsigned size) {
  switch (r.offset) {
    case kData:
      if (dlab())
        dll_ = merged & 0xFF;
      else
        transmit(static_cast<std::uint8_t>(merged));
      return;
    case kIer:
      if (dlab())
        dlm_ = merged & 0xFF;
      else
        slot(r) = merged & r.bits;
      return;
    case kIir:
      slot(r) = merged & r.bits;  // FifoCtrl: stored for inspection, FIFOs not modelled
      return;
    case kLsr:
      return;  // read-only
    default:
      SocBlock::write_reg(r, merged, size);
  }
}

void Uart::transmit(std::uint8_t byte) {
  if (busy_reads_left_ > 0 || withheld_left_ > 0 || withheld_forever_)
    violation(kData, "write to the transmit holding register while the transmitter is not empty");
  if (divisor_latch() == 0) violation(kData, "transmit with divisor latch 0");
  if (opt_.rct && opt_.rct->uart_divider() == 0) violation(kData, "transmit with UART clock divider 0");

  // Only the configured number of data bits leaves on the line.
  const unsigned data = 5 + (stored(kLcr) & 3u);
  // With five data bits the mask is 0x1F, so 0xFF is recorded and passed on as 0x1F.
  byte = static_cast<std::uint8_t>(byte & ((1u << data) - 1u));
  console_.push_back(static_cast<char>(byte));
  if (opt_.on_byte) opt_.on_byte(byte);

  // The write completes when the frame has left the shift register.
  const Ticks begin = ctx_.clock.now();
  const Ticks frame = frame_ticks();
  // Time passes inside the write, so the callback above still sees the clock at the start of the
  // frame.
  ctx_.clock.advance(frame);
  ctx_.clock.note_activity(Activity::Console, begin, begin + frame);
  // Busy is counted in status reads, not ticks, because the frame time is already over here.
  busy_reads_left_ = opt_.lsr_busy_reads;
}

}  // namespace vboard
