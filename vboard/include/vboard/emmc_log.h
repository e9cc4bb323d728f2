// The card's command log: every command with its argument, decoded response, area, sectors,
// direction, outcome and the faults that acted on it; every EXT_CSD write (old -> new, accepted
// or not); every power event. The machine writes it out as JSON lines (commands.jsonl); the
// output depends only on the entries, so equal runs give equal files.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vboard/clock.h"

namespace vboard {

struct CardLogEntry {
  enum class Type : std::uint8_t { Command, ExtCsdWrite, Power } type = Type::Command;
  Ticks time = 0;
  // Command
  unsigned index = 0;
  std::uint32_t arg = 0;
  std::string response;         // "none", "R1 0x00000900 tran", "R2 CID", "R3 0x80FF8080", ...
  std::string area;             // data commands: "user", "boot1", "boot2"
  std::uint64_t sector = 0;     // first sector of a data command
  std::uint64_t count = 0;      // blocks moved so far
  std::string direction;        // "read", "write" or empty
  std::string outcome = "ok";   // "ok", "illegal", "not addressed", "out of range", "data crc", ...
  std::vector<std::string> faults;
  // ExtCsdWrite
  unsigned ext_index = 0;
  unsigned old_value = 0, new_value = 0;
  bool accepted = false;
  // Power
  std::string event;            // "power-cut", "power-on", "removed", ...
};

class CardLog {
 public:
  // Returns the entry's position, for later updates of count and outcome.
  std::size_t add(CardLogEntry e) {
    entries_.push_back(std::move(e));
    return entries_.size() - 1;
  }
  CardLogEntry& at(std::size_t i) { return entries_.at(i); }
  const std::vector<CardLogEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

  static std::string to_json(const CardLogEntry& e);
  void write_jsonl(std::ostream& out) const;
  // The last `n` command entries, one line each, for a stop report.
  std::vector<std::string> last_commands(std::size_t n) const;

 private:
  std::vector<CardLogEntry> entries_;
};

}  // namespace vboard
