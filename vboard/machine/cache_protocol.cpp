#include "vboard/cache_protocol.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

struct CacheProtocol::Site {
  CacheProtocol* self;
  std::uint32_t insn;
  uc_hook hook = 0;
};

CacheProtocol::CacheProtocol(Context& ctx, std::uint32_t ram_size,
                             std::function<bool(std::uint32_t, void*, std::size_t)> cpu_view)
    : ctx_(ctx), ram_size_(ram_size), cpu_view_(std::move(cpu_view)) {
  poc_ = static_cast<std::uint8_t*>(std::calloc(ram_size_, 1));
  stale_ = static_cast<std::uint8_t*>(std::calloc(ram_size_ / kLine, 1));
  if (!poc_ || !stale_) {
    std::fprintf(stderr, "vboard: no memory for the cache protocol's copy of RAM\n");
    std::abort();
  }
}

CacheProtocol::~CacheProtocol() {
  if (hooked_uc_)
    for (auto& s : sites_) uc_hook_del(hooked_uc_, s->hook);
  std::free(poc_);
  std::free(stale_);
}

void CacheProtocol::read_cpu(std::uint32_t line, std::uint8_t* out) {
  if (!cpu_view_(line, out, kLine)) std::memset(out, 0, kLine);
}

bool CacheProtocol::cpu_changed(std::uint32_t line) {
  std::uint8_t now[kLine];
  read_cpu(line, now);
  return std::memcmp(now, poc_ + line, kLine) != 0;
}

void CacheProtocol::memory_written(std::uint32_t addr, std::size_t n) {
  if (addr >= ram_size_) return;
  n = std::min<std::size_t>(n, ram_size_ - addr);
  if (n) cpu_view_(addr, poc_ + addr, n);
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
  Pending p{line, op, {}};
  if (op != L1Op::Invalidate) read_cpu(line, p.data);
  pending_.push_back(p);
}

void CacheProtocol::dsb(bool full_system) {
  ++counts_.dsbs;
  // The SDMA controller is a system observer: only a full-system barrier completes maintenance
  // towards it.
  if (!full_system || pending_.empty()) return;
  const bool l2 = l2_enabled_();
  std::vector<std::uint32_t> discarded;
  std::uint8_t now[kLine];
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
    } else {
      read_cpu(p.line, now);
      if (std::memcmp(now, below, kLine) != 0) discarded.push_back(p.line);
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
  std::vector<std::uint32_t> bad;
  std::uint8_t now[kLine];
  for (std::uint32_t line = addr & ~kLineMask; line < end; line += kLine) {
    ++counts_.dma_lines_read;
    read_cpu(line, now);
    // Only the bytes this transfer reads matter.
    const std::uint32_t lo = std::max(line, addr) - line, hi = std::min(line + kLine, end) - line;
    if (std::memcmp(now + lo, poc_ + line + lo, hi - lo) != 0) bad.push_back(line);
  }
  report_runs("SDMA reads memory the CPU wrote and did not clean to the point of coherency", bad);
}

void CacheProtocol::dma_write_before(std::uint32_t addr, std::size_t n) {
  if (addr >= ram_size_ || n == 0) return;
  const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::size_t>(addr + n, ram_size_));
  std::vector<std::uint32_t> bad;
  // An eviction writes the whole line back, over the received bytes.
  for (std::uint32_t line = addr & ~kLineMask; line < end; line += kLine)
    if (cpu_changed(line) || l2_dirty_.count(line)) bad.push_back(line);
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

std::size_t CacheProtocol::hook_instructions(uc_struct* uc, std::uint32_t lo, std::uint32_t hi) {
  if (hooked_uc_ == uc)
    for (auto& s : sites_) uc_hook_del(uc, s->hook);
  sites_.clear();
  hooked_uc_ = uc;
  lo &= ~3u;
  hi = std::min(hi, ram_size_);
  auto on_site = +[](uc_engine* e, std::uint64_t, std::uint32_t size, void* user) {
    auto* s = static_cast<Site*>(user);
    std::uint32_t cpsr = 0;
    uc_reg_read(e, UC_ARM_REG_CPSR, &cpsr);
    if (size != 4 || (cpsr & 0x20u) != 0) return;  // Thumb code holds no such word here
    const std::uint32_t insn = s->insn;
    if ((insn & kBarrierMask) == kDsb) {
      const std::uint32_t opt = insn & 0xF;
      s->self->dsb(opt == kDsbSy || opt == kDsbSt);
      return;
    }
    if (!condition_passes(insn >> 28, cpsr)) return;
    const unsigned crm = insn & 0xF, opc2 = (insn >> 5) & 7, rt = (insn >> 12) & 0xF;
    if (crm == 10 && opc2 == 4) {  // the CP15 form of DSB
      s->self->dsb(true);
      return;
    }
    static const int kRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                  UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                  UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    if (rt == 15) return;
    std::uint32_t v = 0;
    uc_reg_read(e, kRegs[rt], &v);
    L1Op op = L1Op::CleanPoC;
    switch (crm) {
      case 6: op = L1Op::Invalidate; break;
      case 10: op = L1Op::CleanPoC; break;
      case 11: op = L1Op::CleanPoU; break;
      case 14: op = L1Op::CleanInvalidate; break;
      default: return;
    }
    s->self->l1_by_mva(op, v);
  };
  std::vector<std::uint32_t> words(16384);
  for (std::uint32_t a = lo; a < hi; a += static_cast<std::uint32_t>(words.size() * 4)) {
    const std::size_t n = std::min<std::size_t>(words.size(), (hi - a + 3) / 4);
    if (!cpu_view_(a, words.data(), n * 4)) break;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t w = words[i];
      bool hook = (w & kBarrierMask) == kDsb;
      if ((w & kMcrC7Mask) == kMcrC7 && (w >> 28) != 0xF) {
        const unsigned crm = w & 0xF, opc2 = (w >> 5) & 7;
        // By MVA: c6, c10, c11, c14 with opc2 1 (set/way operations name no address and do
        // not count); the CP15 barrier c10, 4.
        hook = (opc2 == 1 && (crm == 6 || crm == 10 || crm == 11 || crm == 14)) || (crm == 10 && opc2 == 4);
      }
      if (!hook) continue;
      const std::uint32_t at = a + static_cast<std::uint32_t>(i * 4);
      auto s = std::make_unique<Site>(Site{this, w});
      if (uc_hook_add(uc, &s->hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_site), s.get(), at, at) == UC_ERR_OK)
        sites_.push_back(std::move(s));
    }
  }
  return sites_.size();
}

}  // namespace vboard
