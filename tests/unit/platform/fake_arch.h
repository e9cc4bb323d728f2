// A fake of the processor's cache operations and of the level-2 controller's registers for the
// cache driver's host tests: every operation is recorded in order.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace fake_arch {

enum class Kind {
  SetWay,        // DCISW
  Inv,           // DCIMVAC
  Clean,         // DCCMVAC
  CleanInv,      // DCCIMVAC
  Dsb,
  Sctlr,         // SCTLR read
  L2Inv,         // Invalidate Line by PA
  L2Clean,       // Clean Line by PA
  L2CleanInv,    // Clean and Invalidate Line by PA
  L2Sync,
  L2InvWay,      // Invalidate by Way written
  L2InvWayRead,  // Invalidate by Way read
  L2Control,     // Control read
  Enter,         // critical-section entry hook
  Exit,          // critical-section exit hook
};

struct Op {
  Kind kind;
  std::uint32_t value;
  bool operator==(const Op&) const = default;
};

extern std::vector<Op> ops;
extern std::uint32_t sctlr;          // what SCTLR reads
extern std::uint32_t l2_control;     // what the level-2 Control register reads
extern unsigned way_busy_reads;      // reads of Invalidate by Way that still show the mask
extern int enter_result;             // what the recording entry hook returns

// Clears the record, turns the MMU, caches and level 2 off and installs recording hooks.
void reset();

// The operations of one kind, and their values.
std::vector<std::uint32_t> values(Kind kind);
std::size_t count(Kind kind);

std::string name(Kind kind);
// How a test failure shows an operation, e.g. "Inv(0x10fe0)".
void PrintTo(const Op& op, std::ostream* os);

}  // namespace fake_arch
