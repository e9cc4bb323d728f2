// The data-cache protocol around SDMA. The board has no caches, so it cannot show what a missing
// maintenance operation does to the data; it checks the protocol instead, for the worst case a
// loader can leave: every RAM line write-back cacheable at level 1, and at level 2 too while the
// L2C-310 is enabled.
//
// What it checks, per 32-byte line, as an ARMv7 core with an outer L2C-310 requires:
// - device-bound SDMA (the controller reads memory): the line must hold, at the point of
//   coherency, what the CPU last wrote to it: a clean to the point of coherency (DCCMVAC or
//   DCCIMVAC), completed by a full-system DSB, then with level 2 enabled a Clean (or Clean and
//   Invalidate) Line by PA completed by a Cache Sync. DCCMVAU, set/way operations and DMB do
//   not count.
// - memory-bound SDMA (the controller writes memory): the line must hold no CPU writes that a
//   later eviction could write over the received data; and once the data has landed, the line
//   must be invalidated (DCIMVAC or DCCIMVAC, completed by a DSB; with level 2 enabled, level 2
//   by PA and a Cache Sync first) before the CPU goes on. The board cannot see the CPU's loads
//   without slowing every one of them, so "goes on" is the next device-bound SDMA or the end of
//   the run or call.
// - an invalidation must not discard CPU writes that were never cleaned.
//
// CPU writes are found by content: the checker keeps the memory as the point of coherency holds
// it (what the loader, the host tool and the DMA put there, and what completed cleans wrote
// back) and compares it with what the CPU sees. A write of the value a line already held
// changes nothing at the point of coherency either.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vboard/model.h"

struct uc_struct;

namespace vboard {

class CacheProtocol {
 public:
  static constexpr std::uint32_t kLine = 32;

  enum class L1Op : std::uint8_t {
    CleanPoC,            // DCCMVAC  c7, c10, 1
    CleanPoU,            // DCCMVAU  c7, c11, 1
    Invalidate,          // DCIMVAC  c7, c6, 1
    CleanInvalidate,     // DCCIMVAC c7, c14, 1
  };
  enum class L2Op : std::uint8_t { Clean, Invalidate, CleanInvalidate };

  // `ram_size` bytes of RAM at 0; `cpu_view` is RAM as the CPU sees it (the core's own memory,
  // read in place); `l2_enabled` tells whether the L2C-310 caches (absent: never).
  CacheProtocol(Context& ctx, std::uint32_t ram_size, const std::uint8_t* cpu_view);
  ~CacheProtocol();
  CacheProtocol(const CacheProtocol&) = delete;
  CacheProtocol& operator=(const CacheProtocol&) = delete;
  void set_l2_enabled(std::function<bool()> f) { l2_enabled_ = std::move(f); }

  // RAM written beyond the caches (loader, host tool, a restored snapshot): coherent.
  void memory_written(std::uint32_t addr, std::size_t n);
  // The same for bytes the loader took from a file (`src` maps bytes [offset, offset + n) of
  // `fd`): the point of coherency shares the file's pages where it can, as RAM does.
  void memory_loaded(std::uint32_t addr, const std::uint8_t* src, std::size_t n, int fd, std::uint64_t offset);

  // The core's operations, in program order.
  void l1_by_mva(L1Op op, std::uint32_t mva);
  void dsb(bool full_system);  // completes the level-1 operations issued before it
  // L2C-310: line operations by physical address, completed by the Cache Sync.
  void l2_by_pa(L2Op op, std::uint32_t pa);
  void l2_sync();

  // SDMA: the controller reads memory (device-bound), or is about to write it and has written it.
  void dma_read(std::uint32_t addr, std::size_t n);
  void dma_write_before(std::uint32_t addr, std::size_t n);
  void dma_write_after(std::uint32_t addr, std::size_t n);
  // The transfer ended. Only a completed one delivered its data: from then on its lines must be
  // invalidated before the CPU goes on; a transfer stopped by an error delivered nothing.
  void transfer_ended(bool completed);
  // The CPU goes on with data a memory-bound SDMA left (a run or call ended).
  void cpu_goes_on();

  // Counts, for tests and the summary.
  struct Counts {
    std::uint64_t l1_ops = 0, dsbs = 0, l2_ops = 0, l2_syncs = 0, dma_lines_read = 0, dma_lines_written = 0;
  };
  const Counts& counts() const { return counts_; }

  // What the caller passes to about_to_run(): the start of every translated block, or every
  // instruction.
  enum class Calls : std::uint8_t { BlockStarts, Instructions };
  // The image's maintenance instructions (MCR p15 c7 by MVA, DSB; ARM state), found by a scan
  // of [lo, hi); a new scan replaces the previous one. An instruction the caller's calls reach is
  // taken there: with block starts, one that can only ever begin a block (the one before it
  // ends every block, or a function starts there: `entries`, ascending). The others get a code
  // hook. Returns the number found.
  std::size_t hook_instructions(uc_struct* uc, std::uint32_t lo, std::uint32_t hi, Calls calls,
                                std::span<const std::uint32_t> entries);
  // The core is about to run the instruction at `addr` (with its registers as it sees them).
  void about_to_run(uc_struct* uc, std::uint32_t addr) {
    const std::uint32_t d = addr - lead_lo_;
    if ((d & 3u) == 0 && d / 4 < lead_at_.size() && lead_at_[d / 4] != 0) on_lead(uc, lead_at_[d / 4] - 1u);
  }

 private:
  struct Pending {
    std::uint32_t line;
    L1Op op;
    std::uint8_t data[kLine];  // the line as the CPU saw it when the operation was issued
  };
  struct PendingL2 {
    std::uint32_t line;
    L2Op op;
  };
  enum : std::uint8_t { kStaleL1 = 1, kStaleL2 = 2 };

  bool in_ram(std::uint32_t line) const { return line < ram_size_; }
  // Whether the CPU's view of [addr, addr + n) differs from the PoC's (inside RAM).
  bool cpu_differs(std::uint32_t addr, std::size_t n) const { return std::memcmp(cpu_ + addr, poc_ + addr, n) != 0; }
  void report(const char* what, std::uint32_t first, std::uint32_t last, std::uint32_t lines);
  void report_runs(const char* what, const std::vector<std::uint32_t>& lines);

  Context& ctx_;
  std::uint32_t ram_size_;
  const std::uint8_t* cpu_;
  std::function<bool()> l2_enabled_ = [] { return false; };
  std::uint8_t* poc_ = nullptr;    // memory at the point of coherency (a private mapping: zero pages are lazy)
  std::uint8_t* stale_ = nullptr;  // per line: a level may hold a copy older than the DMA's data
  std::vector<std::uint32_t> stale_list_;
  std::vector<std::uint32_t> landed_;  // lines the transfer in progress wrote
  std::map<std::uint32_t, std::vector<std::uint8_t>> l2_dirty_;  // cleaned from L1 into L2 only
  std::vector<Pending> pending_;
  std::vector<PendingL2> pending_l2_;
  Counts counts_;

  // The instructions found, in address order. Those taken from the caller's calls are found by
  // their word's index from lead_lo_ in lead_at_ (0: none; else the index in sites_ + 1). Of
  // the others, with a short span one hook covers them all and finds its site the same way from
  // site_lo_.
  static constexpr std::uint32_t kSharedSpan = 4096;
  static constexpr std::uint32_t kLeadSpan = 64u << 10;
  struct Site;
  void on_site(const Site& s, uc_struct* e, std::uint32_t size);
  void on_lead(uc_struct* e, std::size_t site);
  void act(const Site& s, std::uint32_t rt_value);
  std::vector<Site> sites_;
  std::uint32_t lead_lo_ = 0;
  std::vector<std::uint32_t> lead_at_;
  std::uint32_t site_lo_ = 0;
  std::vector<std::uint32_t> site_at_;
  std::vector<std::size_t> hooks_;  // uc_hook handles
  uc_struct* hooked_uc_ = nullptr;
};

}  // namespace vboard
