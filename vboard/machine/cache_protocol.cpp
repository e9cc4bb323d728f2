#include "vboard/cache_protocol.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vboard/file_pages.h"

namespace vboard {

namespace {

constexpr std::uint32_t kLineMask = CacheProtocol::kLine - 1;

// ARM-state encodings: MCR p15, 0, Rt, c7, CRm, opc2, and the barriers.
constexpr std::uint32_t kMcrC7Mask = 0x0FFF0F10, kMcrC7 = 0x0E070F10;
constexpr std::uint32_t kBarrierMask = 0xFFFFFFF0, kDsb = 0xF57FF040;
constexpr std::uint32_t kDsbSy = 0xF, kDsbSt = 0xE;  // full-system options

bool condition_passes(std::uint32_t cond, std::uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  bool r = true;
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;  // AL (and the unconditional space)
  }
  return (cond & 1) ? !r : r;
}

}  // namespace

// A hooked instruction, decoded once when the image is scanned.
struct CacheProtocol::Site {
  enum Kind : std::uint8_t { Dsb, Cp15Dsb, ByMva };
  CacheProtocol* self;
  std::uint32_t at;
  Kind kind;
  bool lead;             // only ever begins a block: taken at the block's start
  bool full_system;      // a DSB's option: the whole system
  L1Op op;               // ByMva
  int rt;                // ByMva: the Unicorn id of the address register
  std::uint32_t cond;    // condition field
  bool needs_cpsr;       // the condition, or the state the word runs in, takes the CPSR
};

CacheProtocol::CacheProtocol(Context& ctx, std::uint32_t ram_size, const std::uint8_t* cpu_view)
    : ctx_(ctx), ram_size_(ram_size), cpu_(cpu_view) {
  void* poc = ::mmap(nullptr, ram_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  stale_ = static_cast<std::uint8_t*>(std::calloc(ram_size_ / kLine, 1));
  if (poc == MAP_FAILED || !stale_) {
    std::fprintf(stderr, "vboard: no memory for the cache protocol's copy of RAM\n");
    std::abort();
  }
  poc_ = static_cast<std::uint8_t*>(poc);
}

CacheProtocol::~CacheProtocol() {
  if (hooked_uc_)
    for (uc_hook h : hooks_) uc_hook_del(hooked_uc_, h);
  ::munmap(poc_, ram_size_);
  std::free(stale_);
}

void CacheProtocol::memory_written(std::uint32_t addr, std::size_t n) {
  if (addr >= ram_size_) return;
  n = std::min<std::size_t>(n, ram_size_ - addr);
  if (n) std::memcpy(poc_ + addr, cpu_ + addr, n);
}

void CacheProtocol::memory_loaded(std::uint32_t addr, const std::uint8_t* src, std::size_t n, int fd,
                                  std::uint64_t offset) {
  if (addr >= ram_size_) return;
  n = std::min<std::size_t>(n, ram_size_ - addr);
  if (n) fill_from_file(poc_ + addr, src, n, fd, offset);
}

void CacheProtocol::report(const char* what, std::uint32_t first, std::uint32_t last, std::uint32_t lines) {
  char b[200];
  std::snprintf(b, sizeof b, "%s: %u line%s from 0x%08X to 0x%08X", what, lines, lines == 1 ? "" : "s", first,
                last + kLineMask);
  ctx_.violation("cache", first, b);
}

void CacheProtocol::report_runs(const char* what, const std::vector<std::uint32_t>& lines) {
  if (lines.empty()) return;
  report(what, *std::min_element(lines.begin(), lines.end()), *std::max_element(lines.begin(), lines.end()),
         static_cast<std::uint32_t>(lines.size()));
}

// ---- the core's operations ----

void CacheProtocol::l1_by_mva(L1Op op, std::uint32_t mva) {
  ++counts_.l1_ops;
  const std::uint32_t line = mva & ~kLineMask;
  // To the point of unification only: on its own it does not reach the memory the DMA sees.
  if (op == L1Op::CleanPoU || !in_ram(line)) return;
  Pending& p = pending_.emplace_back();
  p.line = line;
  p.op = op;
  if (op != L1Op::Invalidate) std::memcpy(p.data, cpu_ + line, kLine);
}

void CacheProtocol::dsb(bool full_system) {
  ++counts_.dsbs;
  // The SDMA controller is a system observer: only a full-system barrier completes maintenance
  // towards it.
  if (!full_system || pending_.empty()) return;
  const bool l2 = l2_enabled_();
  std::vector<std::uint32_t> discarded;
  for (const Pending& p : pending_) {
    auto it = l2 ? l2_dirty_.find(p.line) : l2_dirty_.end();
    const std::uint8_t* below = it != l2_dirty_.end() ? it->second.data() : poc_ + p.line;
    if (p.op != L1Op::Invalidate) {
      // A dirty line is written back to the next level: level 2 while it is enabled.
      if (std::memcmp(p.data, below, kLine) != 0) {
        if (l2)
          l2_dirty_[p.line].assign(p.data, p.data + kLine);
        else
          std::memcpy(poc_ + p.line, p.data, kLine);
      }
    } else if (std::memcmp(cpu_ + p.line, below, kLine) != 0) {
      discarded.push_back(p.line);
    }
    // A level-1 copy dropped while level 2 still holds an old one can come straight back.
    if (p.op != L1Op::CleanPoC && !(stale_[p.line / kLine] & kStaleL2))
      stale_[p.line / kLine] &= static_cast<std::uint8_t>(~kStaleL1);
  }
  pending_.clear();
  report_runs("an invalidation discards CPU writes never cleaned", discarded);
}

void CacheProtocol::l2_by_pa(L2Op op, std::uint32_t pa) {
  ++counts_.l2_ops;
  const std::uint32_t line = pa & ~kLineMask;
  if (in_ram(line)) pending_l2_.push_back({line, op});
}

void CacheProtocol::l2_sync() {
  ++counts_.l2_syncs;
  std::vector<std::uint32_t> discarded;
  for (const PendingL2& p : pending_l2_) {
    auto it = l2_dirty_.find(p.line);
    if (it != l2_dirty_.end()) {
      if (p.op == L2Op::Invalidate)
        discarded.push_back(p.line);
      else
        std::memcpy(poc_ + p.line, it->second.data(), kLine);
      l2_dirty_.erase(it);
    }
    if (p.op != L2Op::Clean) stale_[p.line / kLine] &= static_cast<std::uint8_t>(~kStaleL2);
  }
  pending_l2_.clear();
  report_runs("a level-2 invalidation discards CPU writes never cleaned", discarded);
}

// ---- SDMA ----

void CacheProtocol::dma_read(std::uint32_t addr, std::size_t n) {
  cpu_goes_on();
  if (addr >= ram_size_ || n == 0) return;
  const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(addr + n, ram_size_));
  const std::uint32_t first = addr & ~kLineMask;
  counts_.dma_lines_read += (end - first + kLineMask) / kLine;
  // Only the bytes this transfer reads matter; most transfers find them all clean at once.
  if (!cpu_differs(addr, end - addr)) return;
  std::vector<std::uint32_t> bad;
  for (std::uint32_t line = first; line < end; line += kLine) {
    const std::uint32_t lo = std::max(line, addr), hi = std::min(line + kLine, end);
    if (cpu_differs(lo, hi - lo)) bad.push_back(line);
  }
  report_runs("SDMA reads memory the CPU wrote and did not clean to the point of coherency", bad);
}

void CacheProtocol::dma_write_before(std::uint32_t addr, std::size_t n) {
  if (addr >= ram_size_ || n == 0) return;
  const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(addr + n, ram_size_));
  const std::uint32_t first = addr & ~kLineMask;
  const std::uint32_t last_end = std::min(ram_size_, (end + kLineMask) & ~kLineMask);
  // An eviction writes the whole line back, over the received bytes.
  if (l2_dirty_.empty() && !cpu_differs(first, last_end - first)) return;
  std::vector<std::uint32_t> bad;
  for (std::uint32_t line = first; line < end; line += kLine)
    if (cpu_differs(line, std::min(kLine, ram_size_ - line)) || l2_dirty_.count(line)) bad.push_back(line);
  report_runs("SDMA writes lines that hold CPU writes not cleaned (an eviction would overwrite the data)", bad);
}

void CacheProtocol::dma_write_after(std::uint32_t addr, std::size_t n) {
  if (addr >= ram_size_ || n == 0) return;
  const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(addr + n, ram_size_));
  for (std::uint32_t line = addr & ~kLineMask; line < end; line += kLine) {
    ++counts_.dma_lines_written;
    landed_.push_back(line);
  }
}

void CacheProtocol::transfer_ended(bool completed) {
  if (completed) {
    const std::uint8_t mark = static_cast<std::uint8_t>(kStaleL1 | (l2_enabled_() ? kStaleL2 : 0));
    for (std::uint32_t line : landed_) {
      std::uint8_t& s = stale_[line / kLine];
      if (s == 0) stale_list_.push_back(line);
      s |= mark;
    }
  }
  landed_.clear();
}

void CacheProtocol::cpu_goes_on() {
  if (stale_list_.empty()) return;
  std::vector<std::uint32_t> bad;
  for (std::uint32_t line : stale_list_) {
    if (stale_[line / kLine]) bad.push_back(line);
    stale_[line / kLine] = 0;
  }
  stale_list_.clear();
  report_runs("memory SDMA wrote was not invalidated in the data cache before the CPU went on", bad);
}

// ---- the image's instructions ----

namespace {

// Whether an ARM instruction ends every translated block it is in: a branch, or a write of the PC
// by a load or a move. Erring towards "no" only costs a hook.
bool ends_block(std::uint32_t w) {
  if ((w & 0x0E000000u) == 0x0A000000u) return true;  // B, BL (any condition), BLX (immediate)
  if ((w >> 28) == 0xF) return false;
  if ((w & 0x0FFFFFD0u) == 0x012FFF10u) return true;  // BX, BLX (register)
  if ((w & 0x0E108000u) == 0x08108000u) return true;  // LDM with the PC in its list (POP {.., pc})
  if ((w & 0x0C50F000u) == 0x0410F000u && (w & 0x0E000010u) != 0x06000010u) return true;  // LDR pc
  if ((w & 0x0DE0F000u) == 0x01A0F000u && (w & 0x0E000090u) != 0x00000090u) return true;  // MOV pc
  return false;
}

}  // namespace

void CacheProtocol::act(const Site& s, std::uint32_t rt_value) {
  switch (s.kind) {
    case Site::Dsb: dsb(s.full_system); return;
    case Site::Cp15Dsb: dsb(true); return;
    case Site::ByMva: l1_by_mva(s.op, rt_value); return;
  }
}

void CacheProtocol::on_site(const Site& s, uc_struct* e, std::uint32_t size) {
  if (size != 4) return;  // a 16-bit Thumb instruction starts here
  if (s.needs_cpsr) {
    std::uint32_t cpsr = 0;
    uc_reg_read(e, UC_ARM_REG_CPSR, &cpsr);
    if ((cpsr & 0x20u) != 0) return;  // Thumb code holds no such word here
    if (!condition_passes(s.cond, cpsr)) return;
  }
  std::uint32_t v = 0;
  if (s.kind == Site::ByMva) uc_reg_read(e, s.rt, &v);
  act(s, v);
}

void CacheProtocol::on_lead(uc_struct* e, std::size_t site) {
  const Site& s = sites_[site];
  // The caller's call tells nothing of the state the word runs in, so the CPSR is always read.
  int ids[2] = {UC_ARM_REG_CPSR, s.kind == Site::ByMva ? s.rt : UC_ARM_REG_R0};
  std::uint32_t cpsr = 0, v = 0;
  void* vals[2] = {&cpsr, &v};
  uc_reg_read_batch(e, ids, vals, 2);
  if ((cpsr & 0x20u) != 0 || !condition_passes(s.cond, cpsr)) return;
  act(s, v);
}

std::size_t CacheProtocol::hook_instructions(uc_struct* uc, std::uint32_t lo, std::uint32_t hi, Calls calls,
                                             std::span<const std::uint32_t> entries) {
  if (hooked_uc_ == uc)
    for (uc_hook h : hooks_) uc_hook_del(uc, h);
  hooks_.clear();
  sites_.clear();
  lead_at_.clear();
  site_at_.clear();
  hooked_uc_ = uc;
  lo &= ~3u;
  hi = std::min(hi, ram_size_);
  static const int kRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  for (std::uint32_t at = lo; at + 4 <= hi; at += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, cpu_ + at, 4);
    Site site{this, at, Site::Dsb, false, false, L1Op::CleanPoC, 0, w >> 28, true};
    if ((w & kBarrierMask) == kDsb) {
      const std::uint32_t opt = w & 0xF;
      site.full_system = opt == kDsbSy || opt == kDsbSt;
      site.cond = 0xE;
    } else if ((w & kMcrC7Mask) == kMcrC7 && (w >> 28) != 0xF) {
      // By MVA: c6, c10, c11, c14 with opc2 1 (set/way operations name no address and do
      // not count); the CP15 barrier c10, 4.
      const unsigned crm = w & 0xF, opc2 = (w >> 5) & 7, rt = (w >> 12) & 0xF;
      if (crm == 10 && opc2 == 4) {
        site.kind = Site::Cp15Dsb;
      } else if (opc2 == 1 && (crm == 6 || crm == 10 || crm == 11 || crm == 14) && rt != 15) {
        site.kind = Site::ByMva;
        site.op = crm == 6 ? L1Op::Invalidate : crm == 10 ? L1Op::CleanPoC : crm == 11 ? L1Op::CleanPoU
                                                                                         : L1Op::CleanInvalidate;
        site.rt = kRegs[rt];
      } else {
        continue;
      }
      // In Thumb state the word's low halfword is a 16-bit instruction unless Rt is r14 or r15
      // (bits 15:11 = Rt:1), so only then, or with a condition, does the state have to be read.
      site.needs_cpsr = (w >> 28) != 0xE || rt >= 14;
    } else {
      continue;
    }
    if (calls == Calls::Instructions) {
      site.lead = true;
    } else {
      std::uint32_t before = 0;
      if (at >= 4) std::memcpy(&before, cpu_ + at - 4, 4);
      site.lead = (at >= 4 && ends_block(before)) || std::binary_search(entries.begin(), entries.end(), at);
    }
    sites_.push_back(site);
  }
  // Word index tables over the span of a set of sites (index + 1; 0 for none).
  auto index = [this](bool lead, std::uint32_t span_max, std::uint32_t* base, std::vector<std::uint32_t>* at) {
    std::uint32_t first = 0xFFFFFFFFu, last = 0;
    for (const Site& s : sites_)
      if (s.lead == lead) first = std::min(first, s.at), last = std::max(last, s.at);
    if (first > last || last - first >= span_max) return false;
    *base = first;
    at->assign((last - first) / 4 + 1, 0);
    for (std::size_t i = 0; i < sites_.size(); ++i)
      if (sites_[i].lead == lead) (*at)[(sites_[i].at - first) / 4] = static_cast<std::uint32_t>(i + 1);
    return true;
  };
  // Sites the caller's calls reach, spread too far for a table, are hooked like the others.
  if (!index(true, kLeadSpan, &lead_lo_, &lead_at_))
    for (Site& s : sites_) s.lead = false;
  // Unicorn calls the one hook of a kind straight from the translated code, but goes through a
  // dispatcher that walks the hook list for each call once there are more. So the hooked sites
  // share one hook over their span when it is short (an instruction of the span that is no site
  // costs a call that returns at once), and get one each otherwise.
  if (index(false, kSharedSpan, &site_lo_, &site_at_)) {
    auto shared = +[](uc_engine* e, std::uint64_t addr, std::uint32_t size, void* user) {
      auto* self = static_cast<CacheProtocol*>(user);
      const std::uint64_t d = addr - self->site_lo_;
      if (addr < self->site_lo_ || d / 4 >= self->site_at_.size() || self->site_at_[d / 4] == 0) return;
      self->on_site(self->sites_[self->site_at_[d / 4] - 1u], e, size);
    };
    uc_hook h = 0;
    const std::uint32_t last = site_lo_ + static_cast<std::uint32_t>(site_at_.size() - 1) * 4;
    if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(shared), this, site_lo_, last) == UC_ERR_OK)
      hooks_.push_back(h);
  } else {
    auto one = +[](uc_engine* e, std::uint64_t, std::uint32_t size, void* user) {
      const auto* s = static_cast<const Site*>(user);
      s->self->on_site(*s, e, size);
    };
    for (const Site& s : sites_) {
      if (s.lead) continue;
      uc_hook h = 0;
      if (uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(one), const_cast<Site*>(&s), s.at, s.at) == UC_ERR_OK)
        hooks_.push_back(h);
    }
  }
  return sites_.size();
}

}  // namespace vboard
