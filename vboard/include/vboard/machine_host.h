// The host tool's side of a run: the result record read after the branch to 0, its decoding,
// the summary of modelled time and counts, the output files and the exit status.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vboard/machine_board.h"

namespace vboard {

inline constexpr std::uint32_t kResultMagic = 0xB0329AC3;
inline constexpr std::size_t kResultSize = 68;
inline constexpr unsigned kPartitionIds = 15;

struct ResultRecord {
  bool read = false;             // the address word pointed into RAM and the bytes were read
  std::uint32_t address = 0;     // from image word 0x40
  std::array<std::uint8_t, kResultSize> raw{};
  std::uint32_t magic = 0;
  std::uint32_t bad_blocks = 0;
  std::array<std::uint32_t, kPartitionIds> flags{};

  bool valid() const { return read && magic == kResultMagic; }
  // Any of ids 0 and 2 to 8 with bits 31:24 of its flag word set.
  bool failed() const;
};

ResultRecord read_result(const Machine& m);
const char* partition_name(unsigned id);
// The programmer's result code -(bits 31:24) in plain words.
const char* result_meaning(unsigned code);
std::string decode_result(const ResultRecord& r);

// Modelled device time split by activity: a tick counts for the first of console, transfer and
// busy that covers it; the rest is other (idle, poll latency, register access).
struct TimeSplit {
  Ticks total = 0, console = 0, transfer = 0, busy = 0, other = 0;
};
TimeSplit split_time(const Clock& c, Ticks total);

// 130 after an interrupted run (Ctrl-C): 128 + SIGINT, as a shell reports a command it stopped,
// so that a script tells it from an abnormal end of the image.
enum ExitStatus : int {
  kExitSuccess = 0,
  kExitPartitionFailed = 1,
  kExitAbnormal = 2,
  kExitHarness = 3,
  kExitInterrupted = 130
};
int exit_status(const StopReport& stop, const ResultRecord& r, std::size_t violations, bool fail_on_violation);

struct RunSummary {
  StopReport stop;
  ResultRecord result;
  TimeSplit time;
  CardStats card;
  std::uint64_t dma_pauses = 0;
  std::uint64_t timer_pauses = 0;
  std::uint64_t mmio_accesses = 0;
  std::vector<Machine::WindowInfo> windows;
  std::vector<Violation> violations;
  std::vector<Rule> faults;
  double wall_seconds = 0;
  int exit = kExitHarness;
};
RunSummary summarize(Board& b, const StopReport& stop, double wall_seconds, bool fail_on_violation);
std::string summary_json(const RunSummary& s);
std::string summary_text(const RunSummary& s);

// Writes console.bin, result.bin, result.txt, commands.jsonl, summary.json (and stop.txt after
// an abnormal end) into `dir`, which is created when absent.
bool write_outputs(const std::string& dir, Board& b, const RunSummary& s, std::string* error);

}  // namespace vboard
