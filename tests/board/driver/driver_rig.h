// A board with the programmer image loaded, brought through start-up and main's platform
// bring-up, stopped at the boot-device initialisation; helpers to call the storage driver by
// symbol and to read what the card, the host controller and the driver's records show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../boot_device_start.h"
#include "driver_layout.h"
#include "vboard/emmc.h"
#include "vboard/machine_board.h"
#include "vboard/sdhost.h"
#include "vboard/soc_rct.h"

namespace kest_board {

namespace L = kest_layout;
using vboard::CardLogEntry;

inline std::string image_path() {
  const char* dir = std::getenv("KEST_TARGET_BUILD_DIR");
  return std::string(dir ? dir : KEST_TARGET_BUILD_DIR) + "/kest_fwprog_board_test.elf";
}

// The SD PLL's fixed output and what the SD48 divider makes of a request (round the divider up).
inline constexpr std::uint64_t kSdPllHz = 480'000'000;
inline std::uint64_t sd48_for(std::uint64_t hz) {
  std::uint64_t div = kSdPllHz / hz;
  if (div == 0) div = 1;
  if (kSdPllHz % hz != 0) div += 1;
  return kSdPllHz / div;
}
// Identification: a 30 MHz source, divided by 2 x 64.
inline constexpr std::uint64_t kIdentHz = 30'000'000 / 128;

// One command as the card saw it, with the card clock it arrived at.
struct Cmd {
  unsigned index;
  std::uint32_t arg;
  std::uint64_t clock_hz;
  std::string outcome;
  std::string area;
  std::uint64_t sector, count;
  std::vector<std::string> faults;
};

struct RigOptions {
  std::optional<std::uint64_t> capacity;  // default 4 GiB: sector addressing
  vboard::EmmcOptions emmc;
  bool require_bus_power = false;  // the card has power only while the host's BusPower is on
};

class Rig {
 public:
  explicit Rig(const RigOptions& o = {}) : board_(board_options(o)), m_(board_.machine()) {}

  vboard::Board& board() { return board_; }
  vboard::Machine& m() { return m_; }

  // Load, start-up to main, then main's own bring-up up to its boot-device initialisation.
  // False (with a failure recorded) when the image is missing or does not get there.
  bool start() {
    const std::string elf = image_path();
    if (!std::filesystem::exists(elf)) {
      ADD_FAILURE() << "no " << elf << ": build the target first (kest_fwprog)";
      return false;
    }
    return kest_board_start::to_boot_device_init(m_, elf, &host_);
  }

  // Calls into the image; a call that does not return is a test failure.
  int call(const std::string& fn, const std::vector<vboard::Machine::Arg>& args) {
    auto r = m_.call(fn, args);
    EXPECT_TRUE(r.ok) << fn << ": " << r.error << "\n" << r.stop.text();
    return static_cast<int>(r.r0);
  }
  void boot_init() { call("KestNonOS_BootDeviceInit", {}); }
  int write(std::uint32_t buf, std::uint32_t sector, std::uint32_t n) {
    return call("KestNonOS_SdWriteSector", {0u, buf, sector, n});
  }
  int read(std::uint32_t buf, std::uint32_t sector, std::uint32_t n) {
    return call("KestNonOS_SdReadSector", {0u, buf, sector, n});
  }
  int write_bytes(std::int32_t sector, std::uint32_t buf, std::int32_t len) {
    return call("EmmcWriteSector", {sector, buf, len});
  }
  int read_bytes(std::int32_t sector, std::uint32_t buf, std::int32_t len) {
    return call("EmmcReadSector", {sector, buf, len});
  }
  int boot_config(unsigned boot, unsigned access, unsigned width) {
    return call("KestNonOS_EmmcSetBootConfig", {boot, access, width});
  }
  int init_card(int repeat, unsigned fclock) { return call("KestNonOS_SdInitCard", {host_, card(), repeat, fclock}); }

  // Driver records in guest memory.
  std::uint32_t host() const { return host_; }
  std::uint32_t card() const { return host_ + L::kHostCard; }
  std::uint32_t card_u32(std::uint32_t off) const { return m_.read_u32(card() + off); }
  std::uint8_t card_u8(std::uint32_t off) const { return m_.read_bytes(card() + off, 1).at(0); }
  std::uint64_t card_capacity() const {
    return m_.read_u32(card() + L::kCardCapacity) |
           std::uint64_t{m_.read_u32(card() + L::kCardCapacity + 4)} << 32;
  }
  std::uint32_t host_pmrq() const { return m_.read_u32(host_ + L::kHostPMrq); }

  // Test buffers from the guest allocator: `offset` bytes past a 512 KiB window boundary (or
  // before it, for a negative value).
  std::uint32_t buffer(std::uint32_t size, std::int64_t from_boundary) {
    const std::uint32_t window = 512 * 1024;
    auto off = static_cast<std::uint32_t>((from_boundary % window + window) % window);
    return m_.alloc(size, window, off);
  }
  static std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
  }
  void put(std::uint32_t addr, const std::vector<std::uint8_t>& v) { m_.write(addr, v.data(), v.size()); }
  std::vector<std::uint8_t> get(std::uint32_t addr, std::size_t n) const { return m_.read_bytes(addr, n); }

  // The card's media.
  std::vector<std::uint8_t> media(vboard::Area a, std::uint64_t lba, std::size_t sectors) {
    std::vector<std::uint8_t> v(sectors * 512);
    for (std::size_t i = 0; i < sectors; ++i) board_.card()->storage().read(a, lba + i, v.data() + 512 * i);
    return v;
  }

  // Marks for "what happened since": card log, console, timer pauses, host writes.
  struct Mark {
    std::size_t log, console, host_writes;
    std::uint64_t pauses;
  };
  Mark mark() {
    return {board_.card()->log().entries().size(), board_.console().size(),
            board_.sd_host(0)->writes().size(), board_.timer_pauses()};
  }
  std::string console_since(const Mark& k) { return board_.console().substr(k.console); }
  std::uint64_t pauses_since(const Mark& k) { return board_.timer_pauses() - k.pauses; }

  // Commands at the card since a mark, each with the card clock it arrived at.
  std::vector<Cmd> commands_since(const Mark& k) {
    std::vector<Cmd> out;
    const auto& e = board_.card()->log().entries();
    for (std::size_t i = k.log; i < e.size(); ++i) {
      if (e[i].type != CardLogEntry::Type::Command) continue;
      out.push_back({e[i].index, e[i].arg, clock_at(e[i].time), e[i].outcome, e[i].area, e[i].sector,
                     e[i].count, e[i].faults});
    }
    return out;
  }
  // EXT_CSD writes at the card since a mark: (index, new value, accepted).
  std::vector<std::tuple<unsigned, unsigned, bool>> ext_csd_writes_since(const Mark& k) {
    std::vector<std::tuple<unsigned, unsigned, bool>> out;
    const auto& e = board_.card()->log().entries();
    for (std::size_t i = k.log; i < e.size(); ++i)
      if (e[i].type == CardLogEntry::Type::ExtCsdWrite) out.emplace_back(e[i].ext_index, e[i].new_value, e[i].accepted);
    return out;
  }

  // The card clock at board time t, from the writes the SD48 divider and the host's clock
  // control received up to then.
  std::uint64_t clock_at(vboard::Ticks t) {
    std::uint64_t div = 10;  // the SD48 divider's reset value
    for (const auto& w : board_.rct()->writes())
      if (w.time <= t && w.offset == 0x0C) div = w.value & 0xFFFF;
    unsigned sel = 0;
    for (const auto& w : board_.sd_host(0)->writes()) {
      if (w.time > t) break;
      const std::uint32_t lo = w.offset, hi = w.offset + w.size;  // byte lanes [lo, hi)
      auto byte = [&](std::uint32_t at) { return (w.value >> (8 * (at - lo))) & 0xFF; };
      if (lo <= 0x2F && 0x2F < hi && (byte(0x2F) & 1)) sel = 0;  // full reset
      if (lo <= 0x2D && 0x2D < hi) sel = byte(0x2D);
    }
    const std::uint64_t base = div ? kSdPllHz / div : 0;
    return sel ? base / (2 * sel) : base;
  }

  // Commands since a mark that broke the card's clock limits: identification (CMD0 to CMD3)
  // above 400 kHz, anything above 26 MHz while HS_TIMING is off, above 52 MHz with it on.
  std::vector<std::string> clock_breaches_since(const Mark& k) {
    std::vector<std::string> out;
    bool hs = false;
    const auto& e = board_.card()->log().entries();
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e[i].type == CardLogEntry::Type::ExtCsdWrite && e[i].ext_index == 185 && e[i].accepted)
        hs = e[i].new_value != 0;
      if (e[i].type == CardLogEntry::Type::Power && e[i].event != "removed") hs = false;
      if (e[i].type != CardLogEntry::Type::Command || e[i].outcome == "removed") continue;
      if (e[i].index == 0) hs = false;
      if (i < k.log) continue;
      const std::uint64_t hz = clock_at(e[i].time);
      const std::uint64_t limit = e[i].index <= 3 ? 400'000 : hs ? 52'000'000 : 26'000'000;
      if (hz > limit)
        out.push_back("CMD" + std::to_string(e[i].index) + " at " + std::to_string(hz) + " Hz (limit " +
                      std::to_string(limit) + ")");
    }
    return out;
  }

  // Violations other than the one the driver keeps on purpose (it never sets HiSpeedEnable).
  std::vector<std::string> unexpected_violations(const std::vector<std::string>& also_allowed = {}) {
    std::vector<std::string> out;
    for (const auto& v : m_.violations().list()) {
      bool ok = v.rule.find("HiSpeedEnable 0") != std::string::npos;
      for (const auto& a : also_allowed) ok = ok || v.rule.find(a) != std::string::npos;
      if (!ok) out.push_back(v.block + ": " + v.rule);
    }
    return out;
  }

 private:
  static vboard::BoardOptions board_options(const RigOptions& o) {
    vboard::BoardOptions b;
    b.capacity = o.capacity;
    b.emmc = o.emmc;
    b.host0.require_bus_power = o.require_bus_power;
    return b;
  }
  vboard::Board board_;
  vboard::Machine& m_;
  std::uint32_t host_ = 0;
};

// Command indexes of a trace, with CMD1's ready polls counted as one entry.
inline std::string trace_text(const std::vector<Cmd>& cmds) {
  std::ostringstream s;
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (i) s << ' ';
    s << "CMD" << cmds[i].index;
  }
  return s.str();
}
inline std::vector<unsigned> indexes(const std::vector<Cmd>& cmds) {
  std::vector<unsigned> v;
  for (const auto& c : cmds) v.push_back(c.index);
  return v;
}
inline std::size_t count_index(const std::vector<Cmd>& cmds, unsigned index) {
  std::size_t n = 0;
  for (const auto& c : cmds) n += c.index == index;
  return n;
}

// The clean initialisation's command indexes after the CMD1 polls (two busy, one ready); each
// switch is followed by the status that tells whether the card took it.
inline const std::vector<unsigned> kCleanInit = {0, 1, 1, 1, 2, 3, 9, 7, 16, 8, 6, 13, 19, 14, 6, 13, 17, 18, 12, 18, 12, 18, 12};

}  // namespace kest_board

// Starts a rig in a test body.
#define KEST_START(rig) ASSERT_TRUE((rig).start())
