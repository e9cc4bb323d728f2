// SD host controller: the standard SD host register set at version 2.00 (single-address DMA
// only), with this chip's own fields: an 8-bit bus mode bit, one DMA select bit, boot control
// and status, a read-latency control word and a voltage-switch status word.
//
// The controller talks to its card only through the SdCard wires. Without a card (nullptr) or
// with the card out of its slot every command that expects a response times out. Timing runs
// on the shared Clock: a command is answered, blocks arrive and busy ends at scheduled times,
// and the registers show what has happened so far.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vboard/clock.h"
#include "vboard/model.h"
#include "vboard/sd_bus.h"

namespace vboard {

// CRC7 of the command and response frames (x^7 + x^3 + 1), over whole bytes, MSB first.
std::uint8_t sd_crc7(const std::uint8_t* bytes, std::size_t n);

// Register offsets within the 256-byte block.
namespace sdreg {
inline constexpr std::uint32_t DmaAddr = 0x00, BlockSz = 0x04, BlockCnt = 0x06, Argument = 0x08,
                               XfrMode = 0x0C, Cmd = 0x0E, Response = 0x10, Buffer = 0x20, State = 0x24,
                               Host = 0x28, Power = 0x29, Gap = 0x2A, Wakeup = 0x2B, ClkCtrl = 0x2C,
                               Tmo = 0x2E, Reset = 0x2F, NorIntSta = 0x30, ErrIntSta = 0x32,
                               NorIntStaEn = 0x34, ErrIntStaEn = 0x36, NorIntSigEn = 0x38,
                               ErrIntSigEn = 0x3A, Acmd12Status = 0x3C, Capability = 0x40,
                               MaxCurrent = 0x48, AdmaStatus = 0x54, AdmaAddr = 0x58, BootCtrl = 0x70,
                               BootStatus = 0x74, BlkCntCmd23 = 0x78, VoltSwitch = 0x7C,
                               RdLatencyCtrl = 0xF8, SlotIntVer = 0xFC;
}  // namespace sdreg

// Field masks, by register.
namespace sdbit {
// XfrMode
inline constexpr std::uint16_t DmaEnable = 1u << 0, BlockCntEnable = 1u << 1, ACmd12Enable = 1u << 2,
                               DataXfrDirSel = 1u << 4, MultiBlockSel = 1u << 5, CmdIntEnable = 1u << 6;
// Cmd
inline constexpr std::uint16_t RspTypeMask = 0x3, RspNone = 0, Rsp136 = 1, Rsp48 = 2, Rsp48Busy = 3,
                               CmdCrcCheck = 1u << 3, CmdIndexCheck = 1u << 4, DataPresentSel = 1u << 5,
                               CmdTypeAbort = 3u << 6;
// State
inline constexpr std::uint32_t CmdInhibitCmd = 1u << 0, CmdInhibitDat = 1u << 1, DatLineAct = 1u << 2,
                               WriteXfrAct = 1u << 8, ReadXfrAct = 1u << 9, CardInserted = 1u << 16,
                               CardStateStable = 1u << 17, CDPinLv = 1u << 18, WPSWPinLv = 1u << 19,
                               Dat0Lv = 1u << 20, DatLineLvLo4 = 0xFu << 20, CmdLineLv = 1u << 24,
                               DatLineLvHi4 = 0xFu << 25;
// Host
inline constexpr std::uint8_t LedCtrl = 1u << 0, BitMode4 = 1u << 1, HiSpeedEnable = 1u << 2,
                              BitMode8 = 1u << 3, DmaSelect = 1u << 4;
// Power
inline constexpr std::uint8_t BusPower = 1u << 0, BusVoltagSelMask = 0x7u << 1;
// Gap
inline constexpr std::uint8_t StopAtGap = 1u << 0, ContinueReq = 1u << 1;
// ClkCtrl
inline constexpr std::uint16_t InternalClkEn = 1u << 0, InternalClkStable = 1u << 1, SDClkEnable = 1u << 2,
                               SDClkFreqSelMask = 0xFFu << 8;
// Reset
inline constexpr std::uint8_t SoftwareResetAll = 1u << 0, SoftwareResetCmd = 1u << 1,
                              SoftwareResetDat = 1u << 2;
// NorIntSta
inline constexpr std::uint16_t CmdDone = 1u << 0, XfrDone = 1u << 1, BlockGapEvent = 1u << 2,
                               DmaInterrupt = 1u << 3, BufWriteReady = 1u << 4, BufReadReady = 1u << 5,
                               CardInsertion = 1u << 6, CardRemoval = 1u << 7, CardInterrupt = 1u << 8,
                               ErrInterrupt = 1u << 15;
// ErrIntSta
inline constexpr std::uint16_t CmdTimeoutErr = 1u << 0, CmdCrcErr = 1u << 1, CmdEndBitErr = 1u << 2,
                               CmdIndexErr = 1u << 3, DataTimeoutErr = 1u << 4, DataCrcErr = 1u << 5,
                               DataEndBitErr = 1u << 6, CurrentLimitErr = 1u << 7, AutoCmd12Err = 1u << 8,
                               ADmaErr = 1u << 9;
// Acmd12Status
inline constexpr std::uint32_t ACmd12NotExe = 1u << 0, ACmd12TimeoutErr = 1u << 1, ACmd12CrcErr = 1u << 2,
                               ACmd12EndBitErr = 1u << 3, ACmd12IndexErr = 1u << 4, CmdNotIssuedErr = 1u << 7,
                               DdrMode = 1u << 18, Enable18VoltSignaling = 1u << 19, Cmd23Disable = 1u << 29,
                               AsyncIntrEnable = 1u << 30;
}  // namespace sdbit

// Capabilities word 0 of a version 2.00 controller with single-address DMA, high speed and
// 3.3 V signalling, a 24 MHz time-out clock and a 48 MHz base clock, 512-byte blocks.
inline constexpr std::uint32_t kSdHostDefaultCapabilities =
    24u /*TimeoutClkFreq*/ | (1u << 7) /*TimeoutClkUnit: MHz*/ | (48u << 8) /*BaseClkFreq*/ |
    (1u << 21) /*HiSpeed*/ | (1u << 22) /*DmaSupport*/ | (1u << 24) /*Voltage33V*/;

struct SdHostOptions {
  std::string name = "sdhost0";
  // Base clock of the controller (the SD48 output of the clock/reset block), read whenever the
  // card clock is needed.
  std::function<std::uint64_t()> base_clock_hz = [] { return std::uint64_t{48'000'000}; };
  // The card normally runs off a board rail; with this set, it has power only while BusPower
  // is on (a command without it gets no answer).
  bool require_bus_power = false;
  // This chip's controller ends CMD19's data block without waiting for a CRC status token (the
  // device sends none after a bus-test block). Off: a plain standard controller, which waits
  // for the token and reports a data time-out.
  bool cmd19_done_without_crc_status = true;
  // Whether this instance consults the fault plan's host-side rules (a plan's block-level rules
  // have no host selector, so a second instance can opt out).
  bool apply_faults = true;
  // Read-only identity.
  std::uint32_t capabilities = kSdHostDefaultCapabilities;
  std::uint32_t max_current = 0;
  std::uint8_t vendor_version = 0;
  // The chip's own registers: their values after power-up and after a full reset.
  std::uint32_t boot_ctrl = 0;
  std::uint32_t boot_status = 0;
  std::uint32_t blk_cnt_cmd23 = 0;
  std::uint32_t volt_switch = 0;
  std::uint32_t rd_latency_ctrl = 0;
};

// One register write as the block received it (before any merge or rule).
struct SdHostWrite {
  Ticks time;
  std::uint32_t pc;
  std::uint32_t offset;
  unsigned size;
  std::uint32_t value;
};

class SdHost : public Model {
 public:
  SdHost(Context& ctx, SdCard* card, SdHostOptions opt = {});
  ~SdHost() override;
  SdHost(const SdHost&) = delete;
  SdHost& operator=(const SdHost&) = delete;

  const char* name() const override { return opt_.name.c_str(); }
  bool accepts(std::uint32_t off, unsigned size) const override;
  std::uint32_t read(std::uint32_t off, unsigned size) override;
  void write(std::uint32_t off, unsigned size, std::uint32_t value) override;

  // The clock and reset block changed the base clock (what base_clock_hz gives) from old_hz to
  // new_hz. The card clock follows at once; under a running SD clock that is a violation.
  void base_clock_changed(std::uint64_t old_hz, std::uint64_t new_hz);

  // The bus as the card sees it now.
  BusConfig bus() const;
  // Counts for the summary.
  std::uint64_t sdma_pauses() const { return pauses_; }
  std::uint64_t commands_issued() const { return issued_; }
  // Every write the block received, in order; and the values written at one offset.
  const std::vector<SdHostWrite>& writes() const { return writes_; }
  std::vector<std::uint32_t> writes_to(std::uint32_t off) const;

 private:
  enum Domain : unsigned { kCmd = 0, kDat = 1 };
  enum class Stall : std::uint8_t { None, ReadBlock, WriteBlock, AutoCmd12 };

  struct Decoded {  // a response as the host samples it
    bool end_bit_ok = true, crc_ok = true, index_ok = true;
    std::array<std::uint32_t, 4> rep{};  // value for the Response registers (48-bit: rep[0] only)
  };

  struct Transfer {
    bool active = false;
    bool read = false;
    std::uint8_t index = 0;  // the data command
    bool card_ready = false;  // the card opened a data phase in this direction
    bool auto_cmd12 = false;
    bool acmd12_sent = false;
    bool count_down = false;  // BlockCnt decrements per block
    std::uint32_t block_size = 0;
    std::uint32_t blocks_total = 0;
    std::uint32_t blocks_done = 0;
    std::uint32_t addr = 0;      // next system address of the DMA
    std::uint32_t boundary = 0;  // SDMA buffer boundary in bytes
    bool paused = false;
    std::vector<std::uint8_t> buf;
    std::size_t buf_pos = 0;  // bytes of `buf` already moved to or from memory
    BusConfig bus;            // bus of the block on the wires
    Ticks begin = 0;
    Ticks data_end = 0;  // last block done (what follows is busy)
  };

  // Registers.
  std::uint32_t reg_value(std::uint32_t base);
  void reg_write(std::uint32_t base, unsigned width, std::uint32_t merged, std::uint32_t mask);
  void read_side_effects(std::uint32_t base, std::uint32_t mask);
  std::uint32_t present_state() const;
  void sync();
  void reset_all();
  void reset_cmd();
  void reset_dat();
  void write_clock(std::uint16_t v);
  void write_power(std::uint8_t v);
  void write_dma_addr(std::uint32_t v, bool byte3);
  void write_reset(std::uint8_t v);

  // Status.
  void latch(std::uint16_t nis, std::uint16_t eis = 0);
  void violation(std::uint32_t off, const std::string& rule);

  // Commands.
  void issue(std::uint16_t cmd);
  void on_response(std::uint16_t cmd, CommandOutcome out, std::uint64_t dat_gen);
  void on_cmd_timeout(std::uint16_t cmd);
  Decoded decode(const ResponseFrame& f, unsigned bits, std::uint8_t index) const;
  bool card_present() const;
  bool card_powered() const;

  // Data.
  void start_data(DataPhase phase);
  void start_read_block();
  void on_read_block(ReadBlock rb);
  void move_block();  // the block buffer to (read) or from (write) memory, up to a pause
  void read_block_moved();
  void start_write_block();
  void send_write_block();
  void on_write_ack(const WriteAck& ack);
  void pause();
  void finish_data();
  void issue_auto_cmd12();
  void on_auto_cmd12(CommandOutcome out);
  void complete_transfer();
  void data_error(std::uint16_t eis);
  void end_transaction();
  void wait_dat0(Domain d, Ticks since, std::function<void()> then);
  void poll_dat0(Domain d, Ticks since, Ticks limit, std::function<void()> then);
  bool stalls(Stall at);  // with the SD clock stopped, the work waits at `at` for it
  void resume_stall();
  std::uint64_t remaining_bytes() const;

  // Time.
  std::uint64_t card_clock_hz() const;
  Ticks clocks(std::uint64_t n) const;
  Ticks data_timeout() const;
  // An event of one domain, cancelled with the domain (no allocation: the clock pools it).
  template <class F>
  void schedule(Domain d, Ticks at, F&& fn) {
    const std::uint64_t tok = next_token_++;
    auto id = ctx_.clock.schedule_at(at, [this, d, tok, fn = std::forward<F>(fn)]() mutable {
      forget(d, tok);
      fn();
    });
    events_[d].push_back({tok, id});
  }
  void forget(Domain d, std::uint64_t tok);
  void cancel(Domain d);

  // Faults.
  bool stuck(bool dat) const;

  Context& ctx_;
  SdCard* card_;
  SdHostOptions opt_;

  std::uint32_t dma_addr_ = 0, arg_ = 0;
  std::uint16_t blksz_ = 0, blkcnt_ = 0, xfrmode_ = 0, cmd_ = 0;
  std::array<std::uint32_t, 4> resp_{};
  std::uint8_t host_ = 0, power_ = 0, gap_ = 0, wakeup_ = 0, tmo_ = 0;
  std::uint16_t clk_ = 0;
  std::uint8_t eff_div_ = 0;  // divider the running SD clock uses
  std::uint16_t nis_ = 0, eis_ = 0, nis_en_ = 0, eis_en_ = 0, nis_sig_ = 0, eis_sig_ = 0;
  std::uint32_t acmd12_ = 0, adma_addr_ = 0;
  std::uint32_t boot_ctrl_ = 0, blk_cnt_cmd23_ = 0, volt_switch_ = 0, rd_latency_ = 0;

  bool inhibit_cmd_ = false, inhibit_dat_ = false, dat_active_ = false;
  bool write_active_ = false, read_active_ = false;
  bool last_inserted_ = false;
  Transfer xf_;
  Stall stall_ = Stall::None;
  std::uint64_t dat_gen_ = 0;  // changes on every DAT reset
  std::uint8_t dat_index_ = 0; // the command whose data or busy holds the DAT line

  std::vector<std::pair<std::uint64_t, Clock::EventId>> events_[2];  // (token, event), pending
  std::uint64_t next_token_ = 1;

  // Fault episodes.
  std::uint64_t stuck_reads_[2] = {0, 0};  // cmd, dat: reads left; kNever = for good
  std::uint64_t clk_withheld_reads_ = 0;
  std::uint64_t reset_withheld_reads_ = 0;
  std::uint8_t reset_withheld_bits_ = 0;
  Ticks dat0_low_until_ = 0;

  bool hs_violating_ = false;  // the last command ran above 25 MHz without HiSpeedEnable
  std::uint64_t hs_clock_ = 0;

  std::uint64_t pauses_ = 0, issued_ = 0;
  std::vector<SdHostWrite> writes_;
};

}  // namespace vboard
