// The whole board: the machine with every register block in its window, the two SD hosts
// and the eMMC on host 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/emmc.h"
#include "vboard/machine.h"

namespace vboard {

struct BoardOptions {
  MachineOptions machine;
  // eMMC on host 0: a device directory (created when absent), or in memory when empty.
  std::string emmc_dir;
  // Geometry of a new device; an existing directory keeps its own (a given value must match).
  std::optional<std::uint64_t> capacity;  // bytes; default 4 GiB
  std::optional<std::uint8_t> fill;       // unwritten sectors; default 0xFF
  EmmcOptions emmc;
  // L2C-310 Control bit 0 as the loader leaves it.
  bool l2_enabled = false;
  // Every console byte as the UART sends it.
  std::function<void(std::uint8_t)> console_out;
};

// Counts from the card's command log, for the summary.
struct CardStats {
  std::uint64_t commands = 0;
  // [area: user, boot1, boot2][direction: read, write]
  std::array<std::array<std::uint64_t, 2>, 3> sectors{};
};

class GpioGroup;
class I2s;
class L2c310;
class PinMux;
class Rct;
class RtcPower;
class SdHost;
class Uart;
class Vic;

class Board {
 public:
  explicit Board(BoardOptions opt = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // False (with a message) when the eMMC could not be opened or created.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  Machine& machine() { return *machine_; }
  const std::string& console() const;
  CardStats card_stats() const;
  // The card's command log as JSON lines.
  std::string command_log_jsonl() const;
  // SDMA boundary pauses taken by the hosts.
  std::uint64_t dma_pauses() const;
  // Timer pauses: the timer released from hold to count, as a paced wait starts it.
  std::uint64_t timer_pauses() const;
  // Saves what the card keeps between runs (no-op in memory).
  bool flush_storage(std::string* error = nullptr);

  // A table of cases from one initialised start. A snapshot holds the machine's journal; restore
  // builds the board anew and replays it, which gives back the CPU, RAM, every model, the eMMC
  // media and the fault plan as they were (runs are deterministic). Needs the eMMC in memory.
  // Model pointers taken before a restore are stale after it; Machine& stays valid.
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot(std::string* error = nullptr);
  void restore(const Snapshot& s);

  // The models, for tests that look at their records.
  Rct* rct();
  Uart* uart();
  GpioGroup* gpio(unsigned group);  // 0..3
  PinMux* iomux();
  RtcPower* rtc();
  Vic* vic(unsigned bank);  // 0..2
  I2s* i2s();
  L2c310* l2c();
  EmmcCard* card();            // null when the board could not be built
  SdHost* sd_host(unsigned n);  // 0 (the eMMC) or 1 (no card)

  struct Impl;

 private:
  BoardOptions opt_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  bool replaying_ = false;
  void build();
};

}  // namespace vboard
