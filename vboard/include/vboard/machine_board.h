// The whole board: the machine with every register block in its window, the two SD hosts
// and the eMMC on host 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vboard/machine.h"

namespace vboard {

// Chip addresses of the register blocks.
struct BlockAddress {
  const char* name;
  std::uint32_t window;
  std::uint32_t block;  // the block's own base (offsets count from here)
};
inline constexpr std::array<BlockAddress, 16> kBlockMap{{
    {"fio", 0xE0001000, 0xE0001000},
    {"sdhost0", 0xE0002000, 0xE0002000},
    {"vic0", 0xE0003000, 0xE0003000},
    {"sdhost1", 0xE000C000, 0xE000C000},
    {"vic1", 0xE0010000, 0xE0010000},
    {"i2s0", 0xE001A000, 0xE001A000},
    {"vic2", 0xE001C000, 0xE001C000},
    {"uart0", 0xE8005000, 0xE8005000},
    {"gpio0", 0xE8009000, 0xE8009000},
    {"gpio1", 0xE800A000, 0xE800A000},
    {"gpio2", 0xE800E000, 0xE800E000},
    {"gpio3", 0xE8010000, 0xE8010000},
    {"rtc", 0xE8015000, 0xE8015020},
    {"iomux", 0xE8016000, 0xE8016000},
    {"rct", 0xEC170000, 0xEC170000},
    {"l2c", 0xF0002000, 0xF0002000},
}};

struct BoardOptions {
  MachineOptions machine;
  // eMMC on host 0: a device directory (created when absent), or in memory when empty.
  std::string emmc_dir;
  std::uint64_t capacity = 4ull << 30;
  std::uint8_t fill = 0xFF;
  // Every console byte as the UART sends it.
  std::function<void(std::uint8_t)> console_out;
};

// Counts from the card's command log, for the summary.
struct CardStats {
  std::uint64_t commands = 0;
  // [area: user, boot1, boot2][direction: read, write]
  std::array<std::array<std::uint64_t, 2>, 3> sectors{};
};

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
  // Saves what the card keeps between runs (no-op in memory).
  bool flush_storage(std::string* error = nullptr);

  struct Impl;

 private:
  BoardOptions opt_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace vboard
