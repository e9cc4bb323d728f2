// Declarative fault plans. A plan is a list of rules, each a trigger, a fault and a count,
// validated before the run. Models ask the plan at the points where a fault can act; every
// firing is counted and logged, so that a test can assert that its fault really fired.
//
// Text form, one rule per line or per --fault option ('#' starts a comment):
//   cmd=25 nth=3 data-crc block=1
//   sectors=100-200 area=user dir=write write-dropped count=always
//   time=120000 card-removed
//   write-block=7 power-cut mode=torn
//   cmd=6 cmd6-rejected index=179 value=0x12
//   inhibit-stuck reads=5            (a block-level fault; block-level faults need no trigger)
// Keys: a trigger (cmd=N [nth=K], sectors=A-B [area=user|boot1|boot2] [dir=read|write],
// time=T (ticks), write-block=K), one fault kind, its parameters, and count=once|N|always.
// A rule applies from its trigger on (from the K-th occurrence of the command, from the K-th
// block, from time T) until it has fired `count` times; a rule without a trigger applies from
// the start. Rules are added before the run: the queries hand out pointers into the plan.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/clock.h"

namespace vboard {

enum class FaultKind : std::uint8_t {
  // eMMC card. A rule with a command trigger acts on that command's transfer: block=K picks
  // its K-th block (1-based; data-crc, data-timeout and power-cut default to the first), else
  // every block. Sector and write-block triggers pick the block themselves.
  CmdTimeout, CmdCrc, CmdIndex, CmdEndBit,  // command lost / response CRC, index, end bit wrong
  DataCrc, DataTimeout,                     // [block=K]
  R1Bits,          // bits=0x..., when=this|next|cmd12
  WriteDropped,    // [block=K]
  WriteTorn,       // [block=K] [bytes=N, default 256]
  ReadCorrupt,     // [block=K] [xor=0x.., default 0xFF, applied to byte 0]
  CardRemoved,
  BusyHeld,        // ticks=N or ticks=forever
  Cmd1Busy,        // polls=N or polls=never
  Cmd6Rejected,    // [index=N] [value=V]
  BusTestFail,     // [width=1|4|8] [mode=pattern|crc] [byte=N: the inverted byte, default 0]
  HsFail,
  ClockCeiling,    // [mhz=X] (default: the timing's own limit, 26 or 52 MHz)
  PowerCut,        // [block=K] [mode=atomic|torn] [scope=device|board]
  // SD host and other blocks, aimed at the firmware's waits
  InhibitStuck,    // which=cmd|dat, reads=N or forever (bounded at 2000 reads)
  Withheld,        // bit=clk-stable|reset|tx-empty|l2-way, reads=N
  Dat0LowAfterDone,// ticks=N; with cmd=N, after that command's XfrDone
  SpuriousError,   // bits=0x... (error status), or auto-cmd12 with acmd12=0x...
  TimerStopped,
};

const char* fault_kind_name(FaultKind k);
std::optional<FaultKind> fault_kind_from_name(std::string_view s);

enum class Area : std::uint8_t { User, Boot1, Boot2, Any };
enum class Direction : std::uint8_t { Read, Write, Any };

struct Trigger {
  enum class Type : std::uint8_t { None, Command, Sectors, Time, WriteBlock } type = Type::None;
  unsigned command = 0;       // Command: index
  unsigned nth = 0;           // Command: occurrence, 1-based; 0 = every occurrence
  std::uint32_t first = 0;    // Sectors: inclusive range
  std::uint32_t last = 0;
  Area area = Area::Any;
  Direction dir = Direction::Any;
  Ticks time = 0;             // Time: fires at or after this time
  std::uint64_t write_block = 0;  // WriteBlock: k-th write block the card receives since the plan was made, 1-based
};

struct Rule {
  int id = 0;
  Trigger trigger;
  FaultKind kind{};
  std::map<std::string, std::string> params;  // kind-specific, validated by the plan
  long count = 1;                             // firings allowed; -1 = always
  long fired = 0;
  std::string text;                           // the rule as written, for logs

  std::uint64_t param_u64(const std::string& key, std::uint64_t fallback) const;
  std::string param(const std::string& key, const std::string& fallback) const;
  bool has(const std::string& key) const { return params.count(key) != 0; }
  bool exhausted() const { return count >= 0 && fired >= count; }
};

struct FiringRecord {
  Ticks time;
  int rule_id;
  std::string what;
};

class FaultPlan {
 public:
  // Parses and validates one rule; returns its id, or std::nullopt with `error` set.
  std::optional<int> add(std::string_view text, std::string* error = nullptr);
  // Parses a whole plan (lines); false with `error` naming the bad line.
  bool add_plan(std::string_view text, std::string* error = nullptr);
  int add(Trigger t, FaultKind k, std::map<std::string, std::string> params = {}, long count = 1);

  // --- queries from the models. Each returns the rules whose trigger matches now and that are
  // not exhausted; it counts occurrences (commands, write blocks) but not firings. A model that
  // applies a rule's effect calls fire() for it, which counts the firing and logs it. ---
  // A command arrives at the card: counts the occurrence of `index`, returns firing rules.
  std::vector<const Rule*> on_command(unsigned index, Ticks now);
  // Sectors of a transfer (first..first+count-1) in an area and direction.
  std::vector<const Rule*> on_sectors(Area a, Direction d, std::uint32_t first, std::uint32_t count, Ticks now);
  // The card receives a block to write (write-block triggers count them since the plan was made).
  std::vector<const Rule*> on_write_block(Ticks now);
  // Rules of one of `kinds` aimed at command `index` whose occurrence has come, as the last
  // on_command() counted it; counts nothing (for a model acting on a command after the card
  // has seen it, such as at the end of its transaction).
  std::vector<const Rule*> for_command(unsigned index, std::initializer_list<FaultKind> kinds) const;
  // Rules without a trigger or with a time trigger that is due, of one of `kinds`.
  std::vector<const Rule*> active(std::initializer_list<FaultKind> kinds, Ticks now) {
    return rules_.empty() ? std::vector<const Rule*>{} : active_rules(kinds, now);  // asked at every timer read
  }

  // Marks a rule fired once more (models call this when the effect really happened).
  void fire(const Rule* r, Ticks now, const std::string& what);

  long fired(int id) const;
  const std::vector<Rule>& rules() const { return rules_; }
  const std::vector<FiringRecord>& log() const { return log_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<const Rule*> active_rules(std::initializer_list<FaultKind> kinds, Ticks now);
  std::vector<const Rule*> match(Trigger::Type t, FaultKind* only, const std::function<bool(const Rule&)>& pred);
  std::vector<Rule> rules_;
  std::vector<FiringRecord> log_;
  std::map<unsigned, unsigned> command_counts_;
  std::uint64_t write_blocks_ = 0;
};

}  // namespace vboard
