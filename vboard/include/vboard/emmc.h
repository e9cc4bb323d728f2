// The eMMC device (JEDEC eMMC 4.5/5.0) as it behaves on the SD bus: the device state machine
// with per-state command legality, OCR power-up busy, the CID, CSD and EXT_CSD registers with
// their per-field access types and lifetimes, CMD6 switches applied at the end of their busy,
// the user area and two boot partitions selected by PARTITION_ACCESS, boot write protection,
// the bus test, width and timing agreement, busy on DAT0 and the R1 card status rules. It runs
// on the board's virtual clock, acts on the card-side faults of the fault plan and keeps a
// command log.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vboard/emmc_log.h"
#include "vboard/emmc_storage.h"
#include "vboard/model.h"
#include "vboard/sd_bus.h"

namespace vboard {

enum class CardState : std::uint8_t {
  Idle = 0, Ready = 1, Ident = 2, Stby = 3, Tran = 4, Data = 5, Rcv = 6, Prg = 7, Dis = 8, Btst = 9,
  Ina = 15,  // inactive: silent until the next power cycle (not a CURRENT_STATE code)
};
const char* card_state_name(CardState s);

// Card status (R1) bits.
namespace r1 {
inline constexpr std::uint32_t kOutOfRange = 1u << 31;
inline constexpr std::uint32_t kAddressMisalign = 1u << 30;
inline constexpr std::uint32_t kBlockLenError = 1u << 29;
inline constexpr std::uint32_t kWpViolation = 1u << 26;
inline constexpr std::uint32_t kComCrcError = 1u << 23;
inline constexpr std::uint32_t kIllegalCommand = 1u << 22;
inline constexpr std::uint32_t kError = 1u << 19;
inline constexpr std::uint32_t kCurrentStateMask = 0xFu << 9;
inline constexpr unsigned kCurrentStateShift = 9;
inline constexpr std::uint32_t kReadyForData = 1u << 8;
inline constexpr std::uint32_t kSwitchError = 1u << 7;
}  // namespace r1

// EXT_CSD byte indices the model gives meaning to.
namespace ext_csd {
inline constexpr unsigned kHpiMgmt = 161, kBkopsEn = 163, kBootWp = 173, kBootWpStatus = 174,
                          kEraseGroupDef = 175, kBootBusConditions = 177, kPartitionConfig = 179,
                          kErasedMemCont = 181, kBusWidth = 183, kHsTiming = 185, kPowerClass = 187,
                          kCmdSetRev = 189, kCmdSet = 191, kExtCsdRev = 192, kCsdStructure = 194,
                          kDeviceType = 196, kDriverStrength = 197, kPartitionSwitchTime = 199,
                          kSecCount = 212, kHcWpGrpSize = 221, kHcEraseGrpSize = 224,
                          kBootSizeMult = 226, kGenericCmd6Time = 248, kBkopsSupport = 502,
                          kHpiFeatures = 503, kSCmdSet = 504;
}  // namespace ext_csd

struct EmmcOptions {
  unsigned cmd1_busy_polls = 2;    // CMD1 answers "busy" this many times after idle
  bool cmd1_never_ready = false;   // power-up never completes
  unsigned ext_csd_rev = 7;        // 6 (eMMC 4.5) or 7 (eMMC 5.0)
  // JEDEC allows a device to flag OUT_OF_RANGE as soon as a multiple-block read has delivered
  // the area's last sector (shown in the CMD12 response), rather than only when asked for more.
  bool out_of_range_after_last_read = false;
};

class EmmcCard final : public SdCard {
 public:
  // Default phase times (ticks of the 24 MHz board clock).
  static constexpr Ticks kReadAccess = ticks_from_us(100);
  static constexpr Ticks kBlockProgram = ticks_from_us(15);
  static constexpr Ticks kWriteBusy = ticks_from_us(250);
  static constexpr Ticks kSwitchBusy = ticks_from_us(100);
  static constexpr Ticks kPartitionSwitchBusy = ticks_from_us(1000);
  static constexpr Ticks kSelectBusy = ticks_from_us(10);
  static constexpr std::uint64_t kIdentMaxHz = 400'000;
  static constexpr std::uint64_t kLegacyMaxHz = 26'000'000;
  static constexpr std::uint64_t kHsMaxHz = 52'000'000;

  // The card keeps a reference to `storage`, which must outlive it.
  EmmcCard(Context& ctx, EmmcStorage& storage, EmmcOptions opts = {});
  ~EmmcCard() override;

  CommandOutcome command(std::uint8_t index, std::uint32_t arg, const BusConfig& bus) override;
  ReadBlock read_block(const BusConfig& bus, Ticks start) override;
  WriteAck write_block(const std::vector<std::uint8_t>& data, const BusConfig& bus, Ticks at) override;
  bool dat0_busy() const override;
  Ticks busy_until() const override;
  bool inserted() const override;

  // Supply off and on again: volatile and power-on bytes reset, blocks still being programmed
  // are lost, the device starts again in idle.
  void power_cycle();

  CardState state() const { return state_; }
  std::uint16_t rca() const { return rca_; }
  bool sector_mode() const;
  // EXT_CSD as CMD8 returns it (write-only bytes read 0).
  std::array<std::uint8_t, 512> ext_csd() const;
  std::array<std::uint8_t, 16> cid() const { return cid_; }
  std::array<std::uint8_t, 16> csd() const { return csd_; }
  Area access_area() const;
  unsigned bus_width() const;  // data lines the card drives: 1, 4 or 8
  CardLog& log() { return log_; }
  const CardLog& log() const { return log_; }
  EmmcStorage& storage() { return storage_; }

 private:
  enum class RespKind : std::uint8_t { None, R1, R1b, R2, R3 };
  struct Reply {
    RespKind kind = RespKind::None;
    std::uint32_t payload = 0;                 // R1/R3
    const std::array<std::uint8_t, 16>* reg = nullptr;  // R2
    Ticks busy = 0;                            // R1b: busy after the response
    DataPhase data = DataPhase::None;
  };
  enum class XferKind : std::uint8_t { None, Read, Write, ExtCsd, BusTestWrite, BusTestRead };
  struct Transfer {
    XferKind kind = XferKind::None;
    bool multi = false;
    Area area = Area::User;
    std::uint64_t first = 0, next = 0;  // sectors
    std::uint64_t blocks = 0;           // blocks moved
    bool failed = false;                // a write whose later blocks are ignored
    Ticks next_ready = 0;
    std::size_t log_index = 0;
    std::vector<int> rules;             // ids of the rules matched by the command's trigger
    std::set<int> acted;                // command rules already counted for this transfer
  };
  struct PendingSwitch {
    bool active = false;
    unsigned index = 0;
    std::uint8_t value = 0;
  };

  Reply execute(std::uint8_t index, std::uint32_t arg, const BusConfig& bus, CardLogEntry& entry);
  Reply r1_reply(CardState at_reception, std::uint32_t this_bits, const BusConfig& bus, CardLogEntry& entry);
  Reply data_command(std::uint8_t index, std::uint32_t arg, const BusConfig& bus, CardLogEntry& entry);
  Reply switch_command(std::uint32_t arg, const BusConfig& bus, CardLogEntry& entry);
  void go_idle();
  void power_up();
  void reset_volatile(bool power);
  void build_registers();
  void start_busy(Ticks until, CardLogEntry* entry, const Rule* held = nullptr, bool lookup = true);
  void end_of_busy();
  void apply_switch();
  void lose_power(const std::string& why);
  bool boot_write_protected(Area a) const;
  std::uint8_t boot_wp_status() const;
  // The highest clock JEDEC allows in the present timing (26 MHz legacy, 52 MHz high speed).
  std::uint64_t timing_limit_hz() const;
  void note_clock(const BusConfig& bus, std::uint8_t index);
  const Rule* ceiling(const BusConfig& bus);
  std::string ceiling_text(const Rule* r) const;
  Ticks clocks(std::uint64_t n, const BusConfig& bus) const;
  // Faults: the first rule of `kind` among the command's rules and the untriggered/due ones.
  const Rule* command_fault(FaultKind kind, const std::vector<const Rule*>& cmd_rules);
  // Faults acting on one block of the open transfer.
  std::vector<const Rule*> block_faults(std::initializer_list<FaultKind> kinds, Direction d, std::uint64_t lba,
                                        bool media);
  void fired(const Rule* r, const std::string& what, CardLogEntry* entry);
  void removal(const Rule* r, CardLogEntry* entry);
  void check_removal();  // time-triggered and untriggered removal rules that are due
  const Rule* rule(int id) const;
  static std::vector<int> ids(const std::vector<const Rule*>& rules);

  Context& ctx_;
  EmmcStorage& storage_;
  EmmcOptions opts_;
  CardState state_ = CardState::Idle;
  std::uint16_t rca_ = 1;
  std::uint32_t pending_ = 0;  // card status bits shown in the next R1
  // Rules are kept by id between calls: the plan may grow (or be replaced) while the card runs.
  std::vector<std::pair<int, std::uint32_t>> next_bits_, cmd12_bits_;
  unsigned cmd1_polls_ = 0;
  bool ident_clock_noted_ = false;
  std::uint64_t over_clock_hz_ = 0, over_clock_limit_ = 0;  // the over-clock condition last recorded
  unsigned cmd1_busy_polls_ = 2;
  bool cmd1_never_ = false;
  std::array<std::uint8_t, 512> ext_{};
  std::uint8_t bus_width_value_ = 0;  // EXT_CSD[183], write-only
  std::array<std::uint8_t, 16> cid_{}, csd_{};
  Transfer xfer_;
  std::vector<const Rule*> cmd_rules_;  // rules matched by the command being served
  std::array<std::uint8_t, 16> bus_test_lines_{};  // per DAT line, the first two bits received
  std::size_t bus_test_len_ = 0;
  std::vector<int> bus_test_rules_;
  PendingSwitch switch_;
  Ticks busy_until_ = 0;
  Ticks held_until_ = 0;  // DAT0 held low by a fault
  Clock::EventId busy_event_ = 0;
  std::vector<Clock::EventId> landings_;
  bool removed_ = false;
  std::vector<Clock::EventId> timed_events_;
  CardLog log_;
  std::size_t last_entry_ = 0;
  bool have_entry_ = false;
};

}  // namespace vboard
