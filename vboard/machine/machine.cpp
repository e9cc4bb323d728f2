#include "vboard/machine.h"

#include "journaled.h"
#include "vboard/cache_protocol.h"
#include "vboard/file_pages.h"

#include <sys/mman.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

// The emulator library keeps a code bitmap it never frees when a run stops inside a translated
// block whose page DMA rewrote. The leak checker of sanitized builds is told so for every
// program that uses the machine (this object is linked with it).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }

namespace vboard {

namespace {

constexpr std::uint32_t kBkpt = 0xE1200070;  // BKPT #0 (ARM)
constexpr unsigned kArmExcpBkpt = 7;         // interrupt number of a BKPT in the core model

bool in_ram(std::uint64_t addr, std::size_t n) { return addr <= kRamSize && n <= kRamSize - addr; }

// What to pass for 4 KiB pages: Unicorn 2.0 takes one bit more than the size it is given, so
// a throw-away engine is asked once.
std::uint32_t page_size_argument() {
  static const std::uint32_t arg = [] {
    uc_engine* probe = nullptr;
    std::uint32_t got = 0;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &probe) == UC_ERR_OK) {
      uc_ctl_set_page_size(probe, 4096);
      uc_ctl_get_page_size(probe, &got);
      uc_close(probe);
    }
    return got == 8192 ? 2048u : 4096u;
  }();
  return arg;
}

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

const char* stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::End: return "end";
    case StopReason::Exit: return "exit";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Interrupt: return "exception";
    case StopReason::UnmappedAccess: return "unmapped access";
    case StopReason::ProtectedAccess: return "protected access";
    case StopReason::InvalidInstruction: return "invalid instruction";
    case StopReason::UndefinedRegister: return "undefined register access";
    case StopReason::ModelHalt: return "model halt";
    case StopReason::VirtualBudget: return "virtual-time budget";
    case StopReason::WallBudget: return "wall-time budget";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::EngineError: return "emulator error";
  }
  return "?";
}

std::string StopReport::text() const {
  std::string s;
  char b[160];
  std::snprintf(b, sizeof b, "stop: %s%s%s\n", stop_reason_name(reason), detail.empty() ? "" : ": ",
                detail.c_str());
  s += b;
  std::snprintf(b, sizeof b, "  pc %s%s%s%s  cpsr %s  time %llu ticks (%.6f s)\n", hex32(pc).c_str(),
                where.empty() ? "" : " (", where.c_str(), where.empty() ? "" : ")", hex32(cpsr).c_str(), static_cast<unsigned long long>(time),
                static_cast<double>(time) / static_cast<double>(kTicksPerSecond));
  s += b;
  if (reason == StopReason::UnmappedAccess || reason == StopReason::ProtectedAccess) {
    std::snprintf(b, sizeof b, "  address 0x%08llX\n", static_cast<unsigned long long>(fault_address));
    s += b;
  }
  for (int i = 0; i < 16; ++i) {
    std::snprintf(b, sizeof b, "%s r%-2d %s", i % 4 == 0 ? " " : "", i, hex32(r[static_cast<std::size_t>(i)]).c_str());
    s += b;
    if (i % 4 == 3) s += "\n";
  }
  static const char* const kModes[6] = {"usr", "svc", "abt", "und", "irq", "fiq"};
  s += "  banked sp:";
  for (std::size_t i = 0; i < 6; ++i) {
    std::snprintf(b, sizeof b, " %s %s", kModes[i], hex32(banked_sp[i]).c_str());
    s += b;
  }
  s += "\n";
  s += "  last MMIO accesses (oldest first):\n";
  for (const auto& a : mmio) {
    std::snprintf(b, sizeof b, "    %12llu pc %s %-8s +0x%03X %u %s %s", static_cast<unsigned long long>(a.time),
                  hex32(a.pc).c_str(), a.block.c_str(), a.offset, a.width, a.write ? "W" : "R",
                  hex32(a.value).c_str());
    s += b;
    s += a.where.empty() ? "\n" : "  " + a.where + "\n";
  }
  s += "  last card commands (oldest first):\n";
  for (const auto& c : card_commands) s += "    " + c + "\n";
  return s;
}

// ---------------------------------------------------------------------------------------------

struct Machine::Window {
  Machine* machine;
  std::uint32_t base;
  std::uint32_t delta;  // model offset = window offset - delta
  Model* model;
  std::uint64_t accesses = 0;
};

class Machine::Ram : public GuestMemory {
 public:
  explicit Ram(Machine& m) : m_(m) {}
  // The SDMA's side of memory: beyond the caches, so each access is checked against them.
  bool read(std::uint32_t addr, void* dst, std::size_t n) override {
    m_.cache_->dma_read(addr, n);
    return m_.read(addr, dst, n);
  }
  bool write(std::uint32_t addr, const void* src, std::size_t n) override {
    m_.cache_->dma_write_before(addr, n);
    const bool ok = m_.write(addr, src, n);
    m_.cache_->dma_write_after(addr, n);
    return ok;
  }
  void transfer_ended(bool completed) override { m_.cache_->transfer_ended(completed); }

 private:
  Machine& m_;
};

struct Machine::Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  bool quit = false;
  bool fired = false;
  std::chrono::steady_clock::time_point until;
  uc_engine* uc = nullptr;
  std::thread thread;

  void loop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!quit) {
      if (!armed) {
        cv.wait(lk);
        continue;
      }
      if (cv.wait_until(lk, until) == std::cv_status::timeout && armed && !quit &&
          std::chrono::steady_clock::now() >= until) {
        fired = true;
        armed = false;
        uc_emu_stop(uc);
      }
    }
  }
  void arm(double seconds) {
    std::lock_guard<std::mutex> lk(mu);
    armed = true;
    fired = false;
    until = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    cv.notify_all();
  }
  bool disarm() {
    std::lock_guard<std::mutex> lk(mu);
    armed = false;
    cv.notify_all();
    return fired;
  }
};

void Machine::replay(const std::vector<JournalEntry>& entries) {
  for (const auto& e : entries) {
    if (e.plan_before) faults_ = *e.plan_before;
    e.op(*this);
  }
}

void Machine::set_budgets(const Budgets& b) {
  Journaled j(*this);
  if (j.top()) j.record([b](Machine& m) { m.set_budgets(b); });
  opt_.budgets = b;
}

// ---------------------------------------------------------------------------------------------

Machine::Machine(MachineOptions opt)
    : opt_(opt), ram_(std::make_unique<Ram>(*this)), ctx_{clock_, *ram_, violations_, faults_} {
  ctx_.current_pc = [this] { return current_pc(); };
  ctx_.halt = [this](const std::string& why) { request_stop(StopReason::ModelHalt, why); };
  open_engine();
  watchdog_ = std::make_unique<Watchdog>();
  watchdog_->uc = uc_;
  watchdog_->thread = std::thread([w = watchdog_.get()] { w->loop(); });
}

void Machine::hook_cache_instructions(std::uint32_t lo, std::uint32_t hi) {
  // Scanned when the core next runs: the symbols that tell code from data may come later.
  cache_scan_ = {lo, hi};
}

void Machine::scan_cache_instructions() {
  if (!cache_scan_) return;
  std::vector<std::uint32_t> entries;  // of ARM functions
  for (const Symbol& s : symbols_)
    if (s.function && (s.address & 1u) == 0) entries.push_back(s.address);
  std::sort(entries.begin(), entries.end());
  // The hook of the PCs passes every block's start on, or every instruction with precise PCs:
  // then it is the only code hook, which the library calls straight from the translated code.
  cache_->hook_instructions(uc_, cache_scan_->first, cache_scan_->second,
                            opt_.precise_pc ? CacheProtocol::Calls::Instructions : CacheProtocol::Calls::BlockStarts,
                            entries);
  cache_scan_.reset();
}

void Machine::open_engine() {
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) {
    std::fprintf(stderr, "vboard: cannot open the emulator\n");
    std::abort();
  }
  // The core model first: the default one accepts instructions the A9 lacks (UDIV).
  constexpr std::size_t kHuge = 2u << 20;
  ram_map_size_ = kRamSize + kHuge;
  void* m = ::mmap(nullptr, ram_map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) {
    std::fprintf(stderr, "vboard: cannot map the RAM: %s\n", std::strerror(errno));
    std::abort();
  }
  ram_map_ = m;
  auto* ram = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(m) + kHuge - 1) / kHuge * kHuge);
  ::madvise(ram, kRamSize, MADV_HUGEPAGE);  // a hint: small pages do as well, only slower to fill
  ram_host_ = ram;
  cache_ = std::make_unique<CacheProtocol>(ctx_, kRamSize, ram_host_);
  bool ok = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_A9) == UC_ERR_OK;
  // Then 4 KiB pages, the smallest an ARMv7 core has, in place of Unicorn's 1 KiB (kept for
  // older cores): a direct branch chains blocks only within a page. Only a matter of speed, so
  // a refusal leaves the default.
  if (ok) uc_ctl_set_page_size(uc_, page_size_argument());
  ok = ok && uc_mem_map_ptr(uc_, 0, kRamSize, UC_PROT_ALL, ram) == UC_ERR_OK &&
       uc_mem_map(uc_, kTrampoline, kWindowSize, UC_PROT_READ | UC_PROT_EXEC) == UC_ERR_OK;
  if (!ok) {
    std::fprintf(stderr, "vboard: cannot set up the core and its memory\n");
    std::abort();
  }
  std::vector<std::uint32_t> bkpt(kWindowSize / 4, kBkpt);
  uc_mem_write(uc_, kTrampoline, bkpt.data(), kWindowSize);
  install_hooks();
  fill_areas();  // freshly mapped RAM is zero
  ++journal_depth_;  // the power-on state is no operation
  reset_cpu();
  --journal_depth_;
}

void Machine::close_engine() {
  cache_.reset();  // its hooks and its view of RAM go with the engine, and first
  cache_scan_.reset();
  uc_close(uc_);
  uc_ = nullptr;
  if (ram_map_) ::munmap(ram_map_, ram_map_size_);  // the engine that used it is gone
  ram_map_ = nullptr;
  ram_host_ = nullptr;
}

void Machine::rebuild() {
  close_engine();
  windows_.clear();
  ring_.clear();
  ring_next_ = 0;
  mmio_count_ = 0;
  clock_ = Clock{};
  violations_ = Violations{};
  faults_ = FaultPlan{};
  shared_files_.clear();
  card_commands_ = nullptr;
  state_hooks_.clear();
  symbols_.clear();
  journal_.clear();
  journal_depth_ = 0;
  journal_replayable_ = true;
  plan_after_last_op_.reset();
  stop_pending_ = false;
  running_ = false;
  deadline_ = kNever;
  open_engine();
  std::lock_guard<std::mutex> lk(watchdog_->mu);
  watchdog_->uc = uc_;
}

Machine::~Machine() {
  {
    std::lock_guard<std::mutex> lk(watchdog_->mu);
    watchdog_->quit = true;
    watchdog_->cv.notify_all();
  }
  watchdog_->thread.join();
  close_engine();
}

GuestMemory& Machine::memory() { return *ram_; }

void Machine::install_hooks() {
  uc_hook h;
  auto intr = +[](uc_engine*, std::uint32_t intno, void* user) {
    auto* m = static_cast<Machine*>(user);
    std::uint32_t pc = m->pc();
    if (intno == kArmExcpBkpt) {
      std::uint32_t insn = 0;
      m->read(pc, &insn, 4);
      bool thumb = (m->reg(UC_ARM_REG_CPSR) & 0x20u) != 0;
      char b[64];
      std::snprintf(b, sizeof b, "BKPT #%u", thumb ? insn & 0xFFu : ((insn >> 4) & 0xFFF0u) | (insn & 0xFu));
      m->request_stop(StopReason::Breakpoint, pc == kTrampoline || (pc & ~0xFFFu) == kTrampoline
                                                  ? "in the call trampoline"
                                                  : b);
    } else {
      static const char* const kNames[] = {"", "undefined instruction", "supervisor call", "prefetch abort",
                                           "data abort", "IRQ", "FIQ"};
      std::string what = intno < 7 && intno > 0 ? kNames[intno] : "exception number " + std::to_string(intno);
      m->request_stop(StopReason::Interrupt, what);
    }
    m->stop_pc_ = pc;
  };
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(intr), this, 1, 0);

  auto bad = +[](uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void* user) -> bool {
    auto* m = static_cast<Machine*>(user);
    const char* what = "read";
    bool prot = false;
    switch (type) {
      case UC_MEM_WRITE_UNMAPPED: what = "write"; break;
      case UC_MEM_FETCH_UNMAPPED: what = "fetch"; break;
      case UC_MEM_READ_PROT: what = "read"; prot = true; break;
      case UC_MEM_WRITE_PROT: what = "write"; prot = true; break;
      case UC_MEM_FETCH_PROT: what = "fetch"; prot = true; break;
      default: break;
    }
    char b[96];
    if (type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT)
      std::snprintf(b, sizeof b, "%s of %d bytes at 0x%08llX (value 0x%llX)", what, size,
                    static_cast<unsigned long long>(addr), static_cast<unsigned long long>(value));
    else
      std::snprintf(b, sizeof b, "%s of %d bytes at 0x%08llX", what, size, static_cast<unsigned long long>(addr));
    m->fault_address_ = addr;
    m->request_stop(prot ? StopReason::ProtectedAccess : StopReason::UnmappedAccess, b);
    return false;
  };
  uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(bad), this, 1, 0);

  if (!opt_.precise_pc) {
    // The PC the core keeps is only written when it leaves translated code, so inside chained
    // blocks it names some earlier block. The start of every block is noted instead: a register
    // access then reports the first instruction of the block holding it.
    auto block = +[](uc_engine* e, std::uint64_t addr, std::uint32_t, void* user) {
      auto* m = static_cast<Machine*>(user);
      m->insn_pc_ = static_cast<std::uint32_t>(addr);
      m->cache_->about_to_run(e, static_cast<std::uint32_t>(addr));
    };
    uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block), this, 1, 0);
  } else {
    auto code = +[](uc_engine* e, std::uint64_t addr, std::uint32_t, void* user) {
      auto* m = static_cast<Machine*>(user);
      m->insn_pc_ = static_cast<std::uint32_t>(addr);
      m->cache_->about_to_run(e, static_cast<std::uint32_t>(addr));
    };
    uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(code), this, 1, 0);
  }

  if (opt_.mpidr) {
    // Before an unconditional MRC of MPIDR runs, its destination gets the chosen value and the
    // instruction is stepped over; the core model's own value is never read.
    auto mpidr = +[](uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user) {
      auto* m = static_cast<Machine*>(user);
      std::uint32_t insn = 0;
      if (size != 4 || (m->reg(UC_ARM_REG_CPSR) & 0x20u) != 0 || !m->read(static_cast<std::uint32_t>(addr), &insn, 4))
        return;
      if ((insn & 0xFFFF0FFFu) != 0xEE100FB0u) return;
      const unsigned rt = (insn >> 12) & 0xFu;
      if (rt == 15) return;
      const int regs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                            UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                            UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
      std::uint32_t v = *m->opt_.mpidr;
      uc_reg_write(uc, regs[rt], &v);
      std::uint32_t next = static_cast<std::uint32_t>(addr) + 4u;
      uc_reg_write(uc, UC_ARM_REG_PC, &next);
    };
    uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(mpidr), this, 0, kRamSize - 1);
  }
}

void Machine::reset_ram() {
  Journaled j(*this);
  if (j.top()) j.record([](Machine& m) { m.reset_ram(); });
  std::vector<std::uint8_t> zero(1u << 20, 0);
  for (std::uint32_t a = 0; a < kRamSize; a += static_cast<std::uint32_t>(zero.size()))
    uc_mem_write(uc_, a, zero.data(), zero.size());
  uc_ctl_remove_cache(uc_, 0, kRamSize);
  cache_->memory_written(0, kRamSize);
  shared_files_.clear();  // every page written: none is the file's any more
  fill_areas();
}

void Machine::fill_areas() {
  std::vector<std::uint8_t> fill(kAreaSize, 0xA5);
  uc_mem_write(uc_, kResultArea, fill.data(), fill.size());
  uc_mem_write(uc_, kCommandArea, fill.data(), fill.size());
  cache_->memory_written(kResultArea, kAreaSize);
  cache_->memory_written(kCommandArea, kAreaSize);
  heap_next_ = 0;
}

void Machine::reset_cpu(std::uint32_t entry) {
  Journaled j(*this);
  if (j.top()) j.record([entry](Machine& m) { m.reset_cpu(entry); });
  // Every banked SP and LR to 0, then the loader's mode.
  static const std::uint32_t kModes[] = {0x10, 0x11, 0x12, 0x17, 0x1B, 0x1F, 0x13};
  for (std::uint32_t mode : kModes) {
    std::uint32_t cpsr = 0x400001C0u | mode;
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
    std::uint32_t z = 0;
    uc_reg_write(uc_, UC_ARM_REG_SP, &z);
    uc_reg_write(uc_, UC_ARM_REG_LR, &z);
    for (int r = UC_ARM_REG_R8; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc_, r, &z);  // FIQ banks them
  }
  std::uint32_t cpsr = kStartCpsr;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
  // Secure state, as the core leaves reset (SCR 0), where the download ROM starts the image: the
  // image's own writes of the coprocessor access control and of the CPSR's FIQ mask take effect.
  uc_arm_cp_reg scr{15, 0, 1, 1, 1, 0, 0, 0};
  uc_reg_write(uc_, UC_ARM_REG_CP_REG, &scr);
  // The FPU off, as after reset: no coprocessor access, FPEXC.EN clear.
  uc_arm_cp_reg cpacr{15, 0, 0, 1, 0, 0, 2, 0};
  uc_reg_write(uc_, UC_ARM_REG_CP_REG, &cpacr);
  std::uint32_t fpexc = 0;
  uc_reg_write(uc_, UC_ARM_REG_FPEXC, &fpexc);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_SP, 0);
  set_reg(UC_ARM_REG_LR, 0);
  set_reg(UC_ARM_REG_PC, entry);
}

bool Machine::load_raw(const std::vector<std::uint8_t>& bytes, std::string* error) {
  Journaled j(*this);
  if (j.top()) {  // shared, so that copies of the journal do not copy the image
    auto keep = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    j.record([keep](Machine& m) { m.load_raw(*keep); });
  }
  return load_raw_bytes(bytes, error);
}

bool Machine::load_raw_bytes(std::span<const std::uint8_t> bytes, std::string* error) {
  if (bytes.empty() || !in_ram(kImageBase, bytes.size()) || kImageBase + bytes.size() > kResultArea) {
    if (error) *error = "the image is empty or does not fit below the result area";
    return false;
  }
  copy_image(kImageBase, bytes.data(), bytes.size());
  uc_ctl_remove_cache(uc_, kImageBase, kImageBase + bytes.size());
  hook_cache_instructions(kImageBase, kImageBase + static_cast<std::uint32_t>(bytes.size()));
  reset_cpu(kImageBase);
  return true;
}

// An image file stays open and mapped for as long as the journal or RAM needs it. Its pages are
// the page cache's: RAM and the cache protocol's copy of memory map them copy-on-write, and its
// own mapping lets them go once they are loaded.
struct Machine::ImageFile : MappedFile {};

void Machine::copy_image(std::uint32_t addr, const std::uint8_t* src, std::size_t n) {
  if (!in_ram(addr, n)) return;
  const ImageFile* f = loading_.get();
  if (f && src >= f->map && n <= f->size && static_cast<std::size_t>(src - f->map) <= f->size - n) {
    // RAM shares the file's pages until they are written, so a file written in place while
    // they are shared would change the image under the core: `run` checks it did not happen.
    const auto offset = static_cast<std::uint64_t>(src - f->map);
    const PageSpan shared = fill_from_file(ram_host_ + addr, src, n, f->fd, offset);
    cache_->memory_loaded(addr, src, n, f->fd, offset);
    f->release(src, n);
    if (shared.size && std::find(shared_files_.begin(), shared_files_.end(), loading_) == shared_files_.end())
      shared_files_.push_back(loading_);
    return;
  }
  uc_mem_write(uc_, addr, src, n);
  cache_->memory_written(addr, n);
}

bool Machine::load_image_file(const std::shared_ptr<const ImageFile>& f, std::string* error) {
  if (f->size == 0) return load_raw_bytes({}, error);
  loading_ = f;
  std::span<const std::uint8_t> bytes(f->map, f->size);
  const bool elf = bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
  const bool ok = elf ? load_elf_bytes(bytes, error) : load_raw_bytes(bytes, error);
  loading_.reset();
  f->release(f->map, f->size);
  return ok;
}

const std::string* Machine::shared_file_written() const {
  for (const auto& f : shared_files_)
    if (!f->unchanged()) return &f->path;
  return nullptr;
}

bool Machine::load_file(const std::string& path, std::string* error) {
  auto f = std::make_shared<ImageFile>();
  if (!f->open(path, error)) return false;
  Journaled j(*this);
  if (j.top()) {
    j.record([f](Machine& m) {
      // Replayed from the same open file, which must not have been written since.
      if (!f->unchanged()) {
        std::fprintf(stderr, "vboard: %s was written after it was loaded: the journal cannot load it again\n",
                     f->path.c_str());
        std::abort();
      }
      m.load_image_file(f, nullptr);
    });
  }
  return load_image_file(f, error);
}

// ---------------------------------------------------------------------------------------------

void Machine::attach(std::uint32_t window_base, Model& model, std::uint32_t model_base) {
  if (model_base == 0) model_base = window_base;
  auto w = std::make_unique<Window>(Window{this, window_base, model_base - window_base, &model});
  if (uc_mmio_map(uc_, window_base, kWindowSize, &Machine::mmio_read_cb, w.get(), &Machine::mmio_write_cb,
                  w.get()) != UC_ERR_OK) {
    std::fprintf(stderr, "vboard: cannot map the window of %s at 0x%08X\n", model.name(), window_base);
    std::abort();
  }
  windows_.push_back(std::move(w));
}

std::vector<Machine::WindowInfo> Machine::windows() const {
  std::vector<WindowInfo> out;
  for (const auto& w : windows_) out.push_back({w->base, w->model->name(), w->accesses});
  return out;
}

std::uint64_t Machine::mmio_read_cb(uc_struct*, std::uint64_t off, unsigned size, void* user) {
  auto* w = static_cast<Window*>(user);
  return w->machine->bus_read(*w, static_cast<std::uint32_t>(off), size);
}

void Machine::mmio_write_cb(uc_struct*, std::uint64_t off, unsigned size, std::uint64_t v, void* user) {
  auto* w = static_cast<Window*>(user);
  w->machine->bus_write(*w, static_cast<std::uint32_t>(off), size, static_cast<std::uint32_t>(v));
}

void Machine::note(Window& w, std::uint32_t off, unsigned size, bool is_write, std::uint32_t v) {
  ++w.accesses;
  ++mmio_count_;
  // A fixed ring: an entry is overwritten in place, so noting an access allocates nothing.
  if (ring_.size() < kMmioRingSize) ring_.emplace_back();
  RingEntry& a = ring_[ring_next_];
  ring_next_ = (ring_next_ + 1) % kMmioRingSize;
  a = {clock_.now(), current_pc(), w.model->name(), off, size, is_write, v};
}

std::vector<MmioAccess> Machine::mmio_ring() const {
  std::vector<MmioAccess> out;
  out.reserve(ring_.size());
  // Once wrapped, the oldest is the next to be overwritten.
  const std::size_t first = ring_.size() < kMmioRingSize ? 0 : ring_next_;
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    const RingEntry& e = ring_[(first + i) % ring_.size()];
    MmioAccess a;
    a.time = e.time;
    a.pc = e.pc;
    a.block = e.block;
    a.offset = e.offset;
    a.width = e.width;
    a.write = e.write;
    a.value = e.value;
    out.push_back(std::move(a));
  }
  return out;
}

std::uint32_t Machine::bus_read(Window& w, std::uint32_t off, unsigned size) {
  if (stop_pending_) return 0;  // the run is ending: the rest of the block must not act
  std::uint32_t moff = off - w.delta;
  if (off < w.delta || !w.model->accepts(moff, size)) {
    note(w, moff, size, false, 0);
    char b[96];
    std::snprintf(b, sizeof b, "%s: %u-byte read at offset 0x%X", w.model->name(), size, off - w.delta);
    request_stop(StopReason::UndefinedRegister, b);
    return 0;
  }
  clock_.advance(w.model->access_cost(moff, false));
  std::uint32_t v = w.model->read(moff, size);
  note(w, moff, size, false, v);
  check_virtual_budget();
  return v;
}

void Machine::bus_write(Window& w, std::uint32_t off, unsigned size, std::uint32_t v) {
  if (stop_pending_) return;
  std::uint32_t moff = off - w.delta;
  if (off < w.delta || !w.model->accepts(moff, size)) {
    note(w, moff, size, true, v);
    char b[112];
    std::snprintf(b, sizeof b, "%s: %u-byte write of 0x%X at offset 0x%X", w.model->name(), size, v, off - w.delta);
    request_stop(StopReason::UndefinedRegister, b);
    return;
  }
  clock_.advance(w.model->access_cost(moff, true));
  note(w, moff, size, true, v);
  w.model->write(moff, size, v);
  check_virtual_budget();
}

void Machine::check_virtual_budget() {
  if (clock_.now() >= deadline_ && !stop_pending_) {
    char b[80];
    std::snprintf(b, sizeof b, "%.6f s of modelled time", static_cast<double>(opt_.budgets.virtual_ticks) /
                                                              static_cast<double>(kTicksPerSecond));
    request_stop(StopReason::VirtualBudget, b);
  }
}

void Machine::request_stop(StopReason why, const std::string& detail) {
  if (stop_pending_) return;
  stop_pending_ = true;
  stop_reason_ = why;
  stop_detail_ = detail;
  stop_pc_ = current_pc();
  if (running_) uc_emu_stop(uc_);
}

void Machine::interrupt() {
  interrupted_ = true;
  std::lock_guard<std::mutex> lk(watchdog_->mu);  // the engine is not replaced meanwhile
  uc_emu_stop(watchdog_->uc);
}

// ---------------------------------------------------------------------------------------------

StopReport Machine::run(const std::vector<std::uint32_t>& extra_exits) {
  if (running_) {  // from a model's callback: the core is already running
    StopReport r;
    r.reason = StopReason::EngineError;
    r.detail = "run requested while running";
    return r;
  }
  Journaled j(*this);
  if (j.top()) j.record([extra_exits](Machine& m) { m.run(extra_exits); });
  std::vector<std::uint64_t> exits{0, kTrampoline};
  for (std::uint32_t e : extra_exits) exits.push_back(e & ~1u);
  uc_ctl_exits_enable(uc_);
  uc_ctl_set_exits(uc_, exits.data(), exits.size());
  // Blocks translated before an exit was set would run past it.
  for (std::uint64_t e : exits) uc_ctl_remove_cache(uc_, e, e + 4);

  stop_pending_ = false;
  stop_detail_.clear();
  fault_address_ = 0;
  deadline_ = opt_.budgets.virtual_ticks == kNever ? kNever : clock_.now() + opt_.budgets.virtual_ticks;
  std::uint32_t begin = pc();
  if (reg(UC_ARM_REG_CPSR) & 0x20u) begin |= 1u;  // stay in Thumb state
  insn_pc_ = begin & ~1u;

  scan_cache_instructions();
  running_ = true;
  watchdog_->arm(opt_.budgets.wall_seconds);
  uc_err err = interrupted_ ? UC_ERR_OK : uc_emu_start(uc_, begin, 0, 0, 0);
  bool wall = watchdog_->disarm();
  running_ = false;
  cache_->cpu_goes_on();
  if (interrupted_.exchange(false)) {
    stop_pending_ = false;
    return make_report(StopReason::Interrupted, "interrupted by the user");
  }
  if (const std::string* path = shared_file_written()) {  // whatever else ended the run
    stop_pending_ = false;
    return make_report(StopReason::ModelHalt, *path + " was written while the board ran the image loaded from it");
  }

  std::uint32_t at = pc();
  if (stop_pending_) {
    auto rep = make_report(stop_reason_, stop_detail_);
    rep.pc = stop_pc_;  // where the stop arose; r15 is where the core came to rest
    rep.where = symbol_at(rep.pc);
    stop_pending_ = false;
    return rep;
  }
  bool at_exit = false;
  for (std::uint64_t e : exits) at_exit = at_exit || at == e;
  if (wall && !(err == UC_ERR_OK && at_exit)) {  // a run that reached its exit as time ran out ended
    char b[64];
    std::snprintf(b, sizeof b, "%.1f s of host time", opt_.budgets.wall_seconds);
    return make_report(StopReason::WallBudget, b);
  }
  switch (err) {
    case UC_ERR_OK:
      if (at == 0) return make_report(StopReason::End, "branch to address 0");
      for (std::uint64_t e : exits)
        if (at == e) return make_report(StopReason::Exit, "exit at " + hex32(at));
      return make_report(StopReason::EngineError, "stopped without a reason");
    case UC_ERR_INSN_INVALID: {
      std::uint32_t insn = 0;
      read(at & ~1u, &insn, 4);
      return make_report(StopReason::InvalidInstruction, "instruction word " + hex32(insn));
    }
    case UC_ERR_EXCEPTION:
      return make_report(StopReason::Interrupt, "unhandled exception");
    default:
      return make_report(StopReason::EngineError, uc_strerror(err));
  }
}

StopReport Machine::make_report(StopReason why, const std::string& detail) {
  StopReport r;
  r.reason = why;
  r.detail = detail;
  for (int i = 0; i < 13; ++i) r.r[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_R0 + i);
  r.r[13] = reg(UC_ARM_REG_SP);
  r.r[14] = reg(UC_ARM_REG_LR);
  r.r[15] = pc();
  r.pc = r.r[15];
  r.where = symbol_at(r.pc);
  r.cpsr = reg(UC_ARM_REG_CPSR);
  static const std::uint32_t kModes[6] = {0x1F, 0x13, 0x17, 0x1B, 0x12, 0x11};
  for (std::size_t i = 0; i < 6; ++i) r.banked_sp[i] = banked_sp(kModes[i]);
  r.time = clock_.now();
  r.fault_address = fault_address_;
  r.mmio = mmio_ring();
  if (!symbols_.empty())
    for (auto& a : r.mmio) a.where = symbol_at(a.pc);
  if (card_commands_) r.card_commands = card_commands_(16);
  return r;
}

// ---------------------------------------------------------------------------------------------

std::uint32_t Machine::reg(int uc_reg) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void Machine::set_reg(int uc_reg, std::uint32_t v) {
  Journaled j(*this);
  if (j.top()) j.record([uc_reg, v](Machine& m) { m.set_reg(uc_reg, v); });
  uc_reg_write(uc_, uc_reg, &v);
}

std::uint32_t Machine::pc() const { return reg(UC_ARM_REG_PC); }

std::uint32_t Machine::current_pc() const {
  return running_ ? insn_pc_ : pc();
}

std::uint32_t Machine::banked_sp(std::uint32_t mode) {
  std::uint32_t cpsr = reg(UC_ARM_REG_CPSR);
  if ((cpsr & 0x1Fu) == mode || (mode == 0x1F && (cpsr & 0x1Fu) == 0x10)) return reg(UC_ARM_REG_SP);
  std::uint32_t other = (cpsr & ~0x1Fu) | mode;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &other);
  std::uint32_t sp = reg(UC_ARM_REG_SP);
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
  return sp;
}

void Machine::set_banked_sp(std::uint32_t mode, std::uint32_t sp) {
  Journaled j(*this);
  if (j.top()) j.record([mode, sp](Machine& m) { m.set_banked_sp(mode, sp); });
  std::uint32_t cpsr = reg(UC_ARM_REG_CPSR);
  std::uint32_t other = (cpsr & ~0x1Fu) | mode;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &other);
  set_reg(UC_ARM_REG_SP, sp);
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
}

bool Machine::read(std::uint32_t addr, void* dst, std::size_t n) const {
  if (!in_ram(addr, n)) return false;
  if (n) std::memcpy(dst, ram_host_ + addr, n);  // guest stores land in this memory directly
  return true;
}

bool Machine::write(std::uint32_t addr, const void* src, std::size_t n) {
  Journaled j(*this);
  if (j.top()) {
    auto d = std::make_shared<const std::vector<std::uint8_t>>(static_cast<const std::uint8_t*>(src),
                                                               static_cast<const std::uint8_t*>(src) + n);
    j.record([addr, d](Machine& m) { m.write(addr, d->data(), d->size()); });
  }
  if (!in_ram(addr, n)) return false;
  if (n == 0 || uc_mem_write(uc_, addr, src, n) != UC_ERR_OK) return n == 0;
  cache_->memory_written(addr, n);  // the host tool and the DMA write memory, not the caches
  return true;
}

bool Machine::mmu_enabled() const {
  for (std::uint32_t sec : {0u, 1u}) {
    uc_arm_cp_reg sctlr{15, 0, sec, 1, 0, 0, 0, 0};
    if (uc_reg_read(uc_, UC_ARM_REG_CP_REG, &sctlr) == UC_ERR_OK && (sctlr.val & 1u)) return true;
  }
  return false;
}

std::uint32_t Machine::read_u32(std::uint32_t addr) const {
  std::uint32_t v = 0;
  read(addr, &v, 4);
  return v;
}

void Machine::write_u32(std::uint32_t addr, std::uint32_t v) { write(addr, &v, 4); }

std::vector<std::uint8_t> Machine::read_bytes(std::uint32_t addr, std::size_t n) const {
  std::vector<std::uint8_t> v(n);
  if (!read(addr, v.data(), n)) v.clear();
  return v;
}

std::string Machine::read_string(std::uint32_t addr, std::size_t max) const {
  std::string s;
  for (std::size_t i = 0; i < max; ++i) {
    char c = 0;
    if (!read(addr + static_cast<std::uint32_t>(i), &c, 1) || c == 0) break;
    s.push_back(c);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------

struct Machine::Snapshot {
  uc_context* cpu = nullptr;
  std::vector<std::uint8_t> ram;
  Clock clock;
  std::vector<RingEntry> ring;
  std::size_t ring_next = 0;
  std::uint64_t mmio_count = 0;
  std::uint32_t heap_next = 0;
  std::vector<std::shared_ptr<void>> hooks;
  ~Snapshot() {
    if (cpu) uc_context_free(cpu);
  }
};

std::shared_ptr<Machine::Snapshot> Machine::snapshot() {
  auto s = std::make_shared<Snapshot>();
  uc_context_alloc(uc_, &s->cpu);
  uc_context_save(uc_, s->cpu);
  s->ram.resize(kRamSize);
  uc_mem_read(uc_, 0, s->ram.data(), kRamSize);
  s->clock = clock_;
  s->ring = ring_;
  s->ring_next = ring_next_;
  s->mmio_count = mmio_count_;
  s->heap_next = heap_next_;
  for (auto& h : state_hooks_) s->hooks.push_back(h.save());
  return s;
}

void Machine::restore(const Snapshot& s) {
  journal_replayable_ = false;  // its state comes from outside the journal
  uc_context_restore(uc_, s.cpu);
  uc_mem_write(uc_, 0, s.ram.data(), kRamSize);
  uc_ctl_remove_cache(uc_, 0, kRamSize);  // RAM holds other code now, perhaps
  cache_->memory_written(0, kRamSize);
  shared_files_.clear();
  clock_ = s.clock;
  ring_ = s.ring;
  ring_next_ = s.ring_next;
  mmio_count_ = s.mmio_count;
  heap_next_ = s.heap_next;
  for (std::size_t i = 0; i < state_hooks_.size() && i < s.hooks.size(); ++i) state_hooks_[i].restore(s.hooks[i]);
}

}  // namespace vboard
