// UART 0: the 16550 subset the console uses. Output only: a byte written to the transmit
// holding register is captured and the write takes one frame of virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vboard/soc_block.h"

namespace vboard {

class Rct;

struct UartOptions {
  // Source of the UART clock divider (UartDivider); null: a divider of 1.
  const Rct* rct = nullptr;
  // After every transmitted byte, LSR shows the transmitter busy for this many reads.
  unsigned lsr_busy_reads = 0;
  // Called with every transmitted byte, for live output.
  std::function<void(std::uint8_t)> on_byte{};
};

class Uart : public SocBlockOf<Uart> {
 public:
  static constexpr std::uint32_t kData = 0x00;     // RBR/THR, DLL while DLAB
  static constexpr std::uint32_t kIer = 0x04;      // IER, DLM while DLAB
  static constexpr std::uint32_t kIir = 0x08;      // IIR (read) / FCR (write)
  static constexpr std::uint32_t kLcr = 0x0C;
  static constexpr std::uint32_t kMcr = 0x10;
  static constexpr std::uint32_t kLsr = 0x14;
  static constexpr std::uint32_t kLcrDlab = 1u << 7;
  static constexpr std::uint32_t kLsrThre = 1u << 5;
  static constexpr std::uint32_t kLsrTemt = 1u << 6;

  using Options = UartOptions;

  explicit Uart(Context& ctx, Options opt = {});

  // Every byte transmitted so far.
  const std::string& console() const { return console_; }
  void set_on_byte(std::function<void(std::uint8_t)> fn) { opt_.on_byte = std::move(fn); }

  std::uint32_t divisor_latch() const { return dll_ | (dlm_ << 8); }
  // Length of one frame at the present line settings, in ticks:
  // (start + data + parity + stop bits) x 16 x divisor latch x UART clock divider.
  Ticks frame_ticks() const;

 protected:
  std::uint32_t read_reg(const RegDef& r) override;
  void write_reg(const RegDef& r, std::uint32_t merged, unsigned size) override;

 private:
  bool dlab() const { return (stored(kLcr) & kLcrDlab) != 0; }
  void transmit(std::uint8_t byte);

  Options opt_;
  std::uint32_t dll_ = 0, dlm_ = 0;
  std::string console_;
  unsigned busy_reads_left_ = 0;      // the busy knob
  std::uint64_t withheld_left_ = 0;   // a tx-empty fault
  bool withheld_forever_ = false;
};

}  // namespace vboard
