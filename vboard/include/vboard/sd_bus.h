// The wires between an SD host controller and a card: command index and argument, response
// bits, data blocks at a bus width and clock, and DAT0 busy. The host controller owns the
// timing of its own side and schedules completions on the Clock; the card says how long each
// phase of its side takes and what it puts on the wires.
//
// The card is addressed only through this interface, so the host model can be tested against
// a scripted card and the card against a small test host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vboard/clock.h"

namespace vboard {

struct BusConfig {
  unsigned width = 1;          // 1, 4 or 8 DAT lines driven by the host
  std::uint64_t clock_hz = 0;  // card clock; 0 = clock gated
  bool high_speed = false;     // host's HiSpeedEnable
};

// A response frame as the card drives it on CMD: 48 or 136 bits, start bit first, including
// the transmission bit, the index (or 0x3F), the CRC7 and the end bit.
struct ResponseFrame {
  unsigned bits = 0;                  // 0 = no response (silence), 48 or 136
  std::array<std::uint8_t, 17> raw{}; // MSB first; raw[0] bit 7 is the start bit
};

enum class DataPhase : std::uint8_t { None, Read, Write, BusTestWrite, BusTestRead };

struct CommandOutcome {
  ResponseFrame response;
  Ticks response_ticks = 0;          // command + response on the wire at the bus clock
  bool busy_after = false;           // R1b: DAT0 busy starts after the response
  DataPhase data = DataPhase::None;  // data phase the command opened on the card
};

// One data block from the card to the host.
struct ReadBlock {
  bool present = false;          // false: the card sends nothing (host sees a data timeout)
  std::vector<std::uint8_t> data; // what the host samples at its own width
  bool crc_ok = true;            // CRC16 on every line as the host checks it
  Ticks ready_at = 0;            // absolute time the block's end bit arrives
};

// The card's answer to one written block.
struct WriteAck {
  bool crc_status_ok = true;     // positive CRC status token
  bool token = true;             // false: no CRC status at all (host sees a data timeout)
  Ticks busy_until = 0;          // absolute time DAT0 is released after programming
};

class SdCard {
 public:
  virtual ~SdCard() = default;
  // A command reaches the card.
  virtual CommandOutcome command(std::uint8_t index, std::uint32_t arg, const BusConfig& bus) = 0;
  // The next block of the open read phase; `start` is the time the host is ready to receive.
  virtual ReadBlock read_block(const BusConfig& bus, Ticks start) = 0;
  // A block of the open write phase, fully received by the card at `at`.
  virtual WriteAck write_block(const std::vector<std::uint8_t>& data, const BusConfig& bus, Ticks at) = 0;
  // True while the card holds DAT0 low (programming, R1b busy, held by a fault).
  virtual bool dat0_busy() const = 0;
  // Absolute time DAT0 is next released (kNever while held for good).
  virtual Ticks busy_until() const = 0;
  // Card detect as the slot's switch sees it.
  virtual bool inserted() const = 0;
};

}  // namespace vboard
