// The Unicorn machine: a Cortex-A9 core, 64 MiB of RAM at 0, and one 4 KiB MMIO window per
// register block. An MMIO bus between the core and the models checks every access against the
// model's register table, charges its time on the virtual clock before a read value is
// returned, and keeps the last accesses for stop reports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vboard/clock.h"
#include "vboard/faults.h"
#include "vboard/model.h"

struct uc_struct;

namespace vboard {

class CacheProtocol;

inline constexpr std::uint32_t kRamSize = 64u << 20;
inline constexpr std::uint32_t kImageBase = 0x00100000;
inline constexpr std::uint32_t kResultArea = 0x03DA0000;
inline constexpr std::uint32_t kCommandArea = 0x03DB0000;
inline constexpr std::uint32_t kAreaSize = 0x10000;
inline constexpr std::uint32_t kResultWordOffset = 0x40;  // image word: address of the result area
inline constexpr std::uint32_t kCommandWordOffset = 0x50; // image word: address of the command area
inline constexpr std::uint32_t kTrampoline = 0xFFFF0000;  // BKPT-filled page, return address of calls
inline constexpr std::uint32_t kWindowSize = 0x1000;
inline constexpr std::uint32_t kStartCpsr = 0x400001D3;   // SVC, A/I/F masked, Z set
inline constexpr std::size_t kMmioRingSize = 64;

struct MmioAccess {
  Ticks time = 0;
  std::uint32_t pc = 0;
  std::string block;
  std::uint32_t offset = 0;
  unsigned width = 0;
  bool write = false;
  std::uint32_t value = 0;
  std::string where;  // function+offset of pc, filled in stop reports when symbols are known
};

enum class StopReason : std::uint8_t {
  End,                 // PC reached 0: the normal end of a run
  Exit,                // an exit the caller asked for (a named routine, a call's return)
  Breakpoint,          // BKPT
  Interrupt,           // any other exception the core raised (SVC, ...)
  UnmappedAccess,      // read, write or fetch outside every mapped region
  ProtectedAccess,     // access against a region's permissions
  InvalidInstruction,  // undefined on this core
  UndefinedRegister,   // an offset or width that the block's register table does not have
  ModelHalt,           // a model met something it cannot represent
  VirtualBudget,       // modelled time ran out
  WallBudget,          // host time ran out
  Interrupted,         // the user interrupted the run (Machine::interrupt, e.g. on Ctrl-C)
  EngineError,         // the emulator failed for another reason
};

const char* stop_reason_name(StopReason r);

struct StopReport {
  StopReason reason = StopReason::EngineError;
  std::string detail;
  std::uint32_t pc = 0;
  std::string where;  // the function holding pc and the offset into it ("main+0x1C"), when known
  std::uint32_t cpsr = 0;
  std::array<std::uint32_t, 16> r{};
  // Banked stack pointers: usr/sys, svc, abt, und, irq, fiq.
  std::array<std::uint32_t, 6> banked_sp{};
  Ticks time = 0;
  std::uint64_t fault_address = 0;  // unmapped/protected accesses
  std::vector<MmioAccess> mmio;     // oldest first
  std::vector<std::string> card_commands;  // the last few commands at the card, oldest first

  bool normal_end() const { return reason == StopReason::End; }
  // Multi-line human-readable report.
  std::string text() const;
};

struct Budgets {
  Ticks virtual_ticks = 600 * kTicksPerSecond;  // modelled time of one run or call
  double wall_seconds = 300.0;                  // host time of one run or call
};

struct MachineOptions {
  Budgets budgets;
  // Installs a per-instruction hook so that every MMIO access and stop carries the exact PC of
  // its instruction. Off by default: it slows the core about three times. Without it, the PC of
  // an access is that of the first instruction of the translated block holding it (a block
  // hook notes each block as it starts, chained or not).
  bool precise_pc = false;
  // Test-only: another core number. When set, every MPIDR read in ARM state
  // (MRC p15, 0, Rt, c0, c0, 5) yields this value in place of the core model's, so that an image
  // can be run as a core other than core 0. Installs a per-instruction hook over RAM (slow).
  std::optional<std::uint32_t> mpidr;
};

class Machine {
 public:
  explicit Machine(MachineOptions opt = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- services the models are built with ----
  Context& context() { return ctx_; }
  Clock& clock() { return clock_; }
  Violations& violations() { return violations_; }
  FaultPlan& faults() { return faults_; }
  GuestMemory& memory();
  const MachineOptions& options() const { return opt_; }
  void set_budgets(const Budgets& b);
  // The data-cache protocol around SDMA (vboard/cache_protocol.h); its violations go to
  // violations().
  CacheProtocol& cache_protocol() { return *cache_; }
  // SCTLR.M, in either security state's bank: with the MMU off every data access is
  // strongly-ordered, so no level of cache holds RAM lines.
  bool mmu_enabled() const;

  // Maps a 4 KiB window at `window_base` and routes it to `model`, whose register offsets are
  // relative to `model_base` (at or above the window base, inside the window).
  void attach(std::uint32_t window_base, Model& model, std::uint32_t model_base = 0);
  struct WindowInfo {
    std::uint32_t base;
    std::string block;
    std::uint64_t accesses;
  };
  std::vector<WindowInfo> windows() const;
  std::uint64_t mmio_accesses() const { return mmio_count_; }
  std::vector<MmioAccess> mmio_ring() const;  // oldest first

  // Source of the "last card commands" lines in stop reports (set by the board).
  void set_card_command_source(std::function<std::vector<std::string>(std::size_t)> f) {
    card_commands_ = std::move(f);
  }

  // ---- image ----
  // The download-ROM state: r0-r14 = 0, CPSR 0x400001D3, PC = `entry`; RAM zero except 0xA5
  // over the result and command areas. Done by the constructor; again here for a fresh start.
  void reset_cpu(std::uint32_t entry = kImageBase);
  void reset_ram();
  // Loads a raw image at 0x00100000. False (with `error`) when it does not fit in RAM.
  bool load_raw(const std::vector<std::uint8_t>& bytes, std::string* error = nullptr);
  // Loads a file: an ELF's loadable segments, else the raw bytes at 0x00100000.
  bool load_file(const std::string& path, std::string* error = nullptr);
  bool load_elf(const std::vector<std::uint8_t>& bytes, std::string* error = nullptr);

  // ---- running ----
  // Runs from the current PC until a stop. Exits are address 0 and `extra_exits`.
  StopReport run(const std::vector<std::uint32_t>& extra_exits = {});
  // Ends the current run from a callback (first reason wins).
  void request_stop(StopReason why, const std::string& detail);
  // Ends the current run, or the next one at once, with StopReason::Interrupted. Safe from
  // another thread; the run returns its report as for any other stop.
  void interrupt();

  // ---- registers ----
  std::uint32_t reg(int uc_reg) const;
  void set_reg(int uc_reg, std::uint32_t v);
  std::uint32_t pc() const;
  std::uint32_t current_pc() const;  // PC of the access being served (see precise_pc)
  std::uint32_t banked_sp(std::uint32_t mode);
  void set_banked_sp(std::uint32_t mode, std::uint32_t sp);

  // ---- guest memory (RAM only) ----
  bool read(std::uint32_t addr, void* dst, std::size_t n) const;
  bool write(std::uint32_t addr, const void* src, std::size_t n);
  std::uint32_t read_u32(std::uint32_t addr) const;
  void write_u32(std::uint32_t addr, std::uint32_t v);

  // ---- symbols of a loaded ELF (.symtab) ----
  struct Symbol {
    std::string name;       // as in the table (C++ names mangled)
    std::string demangled;  // empty when the name is not mangled
    std::uint32_t address;  // bit 0 set for Thumb code
    std::uint32_t size;
    bool function;
  };
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // By exact (mangled) name, else by demangled name or demangled name without its parameter
  // list when exactly one symbol has it. Null when absent or ambiguous.
  const Symbol* find_symbol(const std::string& name) const;
  // Takes the symbols of an ELF file for an image loaded raw. Refused (false, with `error`)
  // when a loadable segment of the ELF differs from the bytes in RAM: the ELF is not the
  // image's.
  bool load_symbols(std::span<const std::uint8_t> elf, std::string* error = nullptr);
  // "name+0x1C": the function symbol covering `addr` (or the nearest label before it, for
  // symbols without a size); empty when none does.
  std::string symbol_at(std::uint32_t addr) const;

  // ---- calls into the image ----
  struct Arg {
    std::uint64_t value;
    bool wide;  // a 64-bit argument: an even register pair or an 8-aligned stack slot
    Arg(std::uint32_t v) : value(v), wide(false) {}  // NOLINT: integers and guest addresses
    Arg(std::int32_t v) : value(static_cast<std::uint32_t>(v)), wide(false) {}  // NOLINT
    static Arg u64(std::uint64_t v) { Arg a(0u); a.value = v; a.wide = true; return a; }
  };
  struct CallResult {
    bool ok = false;         // returned to the trampoline with SP and r4-r11 preserved
    std::uint32_t r0 = 0;
    std::uint64_t r0r1 = 0;  // r0 | r1 << 32, a 64-bit result
    std::string error;       // why not ok (a broken register, an unknown symbol, a stop)
    StopReport stop;
  };
  // Runs from the current PC to the entry of `name` (e.g. start-up to "main").
  CallResult run_to(const std::string& name);
  // Calls `name` per AAPCS with its own budgets (the machine's by default).
  CallResult call(const std::string& name, const std::vector<Arg>& args);
  CallResult call(const std::string& name, const std::vector<Arg>& args, const Budgets& b);
  CallResult call_address(std::uint32_t fn, const std::vector<Arg>& args, const Budgets& b);

  // A bump allocator for test buffers between `end` and the result area. The returned address
  // is congruent to `offset` modulo `align` (any power of two). 0 when the space is used up.
  std::uint32_t alloc(std::uint32_t size, std::uint32_t align = 8, std::uint32_t offset = 0);
  std::uint32_t alloc_string(const std::string& s);
  std::string read_string(std::uint32_t addr, std::size_t max = 4096) const;
  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t n) const;

  // ---- snapshots: CPU context, RAM, clock and the state hooks of the board ----
  struct Snapshot;
  std::shared_ptr<Snapshot> snapshot();
  void restore(const Snapshot& s);
  // Extra state saved with every snapshot (the board registers its models' state here).
  struct StateHook {
    std::function<std::shared_ptr<void>()> save;
    std::function<void(const std::shared_ptr<void>&)> restore;
  };
  void add_state_hook(StateHook h) { state_hooks_.push_back(std::move(h)); }

  uc_struct* engine() { return uc_; }

  // ---- the journal: every top-level operation that changed the machine, in order ----
  // Runs are deterministic, so replaying a journal on a freshly built board reproduces the
  // state at its end: CPU, RAM, models, media in memory and the fault plan's counts alike.
  struct JournalEntry {
    std::function<void(Machine&)> op;
    std::shared_ptr<const FaultPlan> plan_before;  // set when the plan changed since the last op
  };
  const std::vector<JournalEntry>& journal() const { return journal_; }
  // False once a CPU/RAM snapshot was restored: that state is not in the journal.
  bool journal_replayable() const { return journal_replayable_; }
  // Back to a new engine with nothing attached, no symbols, time 0 and an empty journal.
  void rebuild();
  // Replays `entries` (on a rebuilt machine with its blocks attached again).
  void replay(const std::vector<JournalEntry>& entries);

 private:
  struct Window;
  class Ram;
  static std::uint64_t mmio_read_cb(uc_struct* uc, std::uint64_t off, unsigned size, void* user);
  static void mmio_write_cb(uc_struct* uc, std::uint64_t off, unsigned size, std::uint64_t v, void* user);
  std::uint32_t bus_read(Window& w, std::uint32_t off, unsigned size);
  void bus_write(Window& w, std::uint32_t off, unsigned size, std::uint32_t v);
  void note(Window& w, std::uint32_t off, unsigned size, bool write, std::uint32_t v);
  void check_virtual_budget();
  StopReport make_report(StopReason why, const std::string& detail);
  void install_hooks();
  void fill_areas();
  // Loading without the journal. The journal keeps a loaded file as its open, mapped file, not
  // as a copy of its bytes; `copy_image` puts bytes into RAM and tells the cache protocol. Bytes
  // of the file being loaded are mapped from it where the pages line up (shared with the page
  // cache until written), so the image is neither copied nor in memory twice.
  struct ImageFile;
  bool load_raw_bytes(std::span<const std::uint8_t> bytes, std::string* error);
  bool load_elf_bytes(std::span<const std::uint8_t> bytes, std::string* error);
  bool load_image_file(const std::shared_ptr<const ImageFile>& f, std::string* error);
  void copy_image(std::uint32_t addr, const std::uint8_t* src, std::size_t n);
  // The path of a file whose pages RAM shares and that was written since it was loaded.
  const std::string* shared_file_written() const;
  std::shared_ptr<const ImageFile> loading_;                  // the file being loaded
  std::vector<std::shared_ptr<const ImageFile>> shared_files_;  // files RAM shares pages with

  MachineOptions opt_;
  uc_struct* uc_ = nullptr;
  // The guest's RAM as the core uses it (inside ram_map_), so the board reads it with a plain
  // copy; guest stores land in it directly.
  std::uint8_t* ram_host_ = nullptr;
  Clock clock_;
  Violations violations_;
  FaultPlan faults_;
  std::unique_ptr<Ram> ram_;
  Context ctx_;
  std::unique_ptr<CacheProtocol> cache_;
  void hook_cache_instructions(std::uint32_t lo, std::uint32_t hi);
  void scan_cache_instructions();
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cache_scan_;  // code to scan before the next run
  void take_symbols(std::vector<Symbol> symbols, std::uint32_t code_lo, std::uint32_t code_hi);
  std::vector<std::unique_ptr<Window>> windows_;
  // An access as the ring keeps it: nothing to allocate on the way (the block's name is the
  // model's own, which outlives the ring).
  struct RingEntry {
    Ticks time;
    std::uint32_t pc;
    const char* block;
    std::uint32_t offset;
    unsigned width;
    bool write;
    std::uint32_t value;
  };
  std::vector<RingEntry> ring_;  // the last accesses; once full, the oldest at ring_next_
  std::size_t ring_next_ = 0;
  std::uint64_t mmio_count_ = 0;
  std::function<std::vector<std::string>(std::size_t)> card_commands_;
  std::vector<StateHook> state_hooks_;
  std::vector<Symbol> symbols_;
  std::uint32_t heap_next_ = 0;  // 0 = not yet placed
  std::vector<JournalEntry> journal_;
  int journal_depth_ = 0;
  bool journal_replayable_ = true;
  std::shared_ptr<const FaultPlan> plan_after_last_op_;
  class Journaled;
  void open_engine();
  void close_engine();
  // The guest's RAM, a host mapping of our own given to the emulator: fresh (zero) for each
  // engine, in 2 MiB pages where the host has them, so that filling it takes few page faults.
  void* ram_map_ = nullptr;
  std::size_t ram_map_size_ = 0;

  // stop bookkeeping of the run in progress
  bool running_ = false;
  bool stop_pending_ = false;
  StopReason stop_reason_ = StopReason::EngineError;
  std::string stop_detail_;
  std::uint32_t stop_pc_ = 0;
  std::uint64_t fault_address_ = 0;
  Ticks deadline_ = kNever;
  std::uint32_t insn_pc_ = 0;  // set by the block hook, or the precise-PC hook
  std::atomic<bool> interrupted_{false};
  struct Watchdog;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace vboard
