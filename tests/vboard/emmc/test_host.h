// A small test host for the eMMC model: it drives the card through the bus interface alone,
// decodes response frames as a host controller would (CRC7 of JEDEC: x^7 + x^3 + 1) and waits
// on DAT0 busy by advancing the board clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "vboard/emmc.h"

namespace vboard::test {

inline std::uint8_t crc7_of(const std::uint8_t* p, std::size_t n) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (int bit = 7; bit >= 0; --bit) {
      bool fb = (((p[i] >> bit) & 1) != 0) != (((crc >> 6) & 1) != 0);
      crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
      if (fb) crc ^= 0x09;
    }
  return crc;
}

struct NoMemory : GuestMemory {
  bool read(std::uint32_t, void*, std::size_t) override { return false; }
  bool write(std::uint32_t, const void*, std::size_t) override { return false; }
};

struct Resp {
  bool present = false;
  unsigned bits = 0;
  unsigned index = 0;            // index field as received
  std::uint32_t payload = 0;     // R1/R3 payload
  std::array<std::uint8_t, 16> reg{};  // R2 register bits 127..0
  bool crc_ok = false;
  bool end_ok = false;
  bool busy = false;
  Ticks busy_ticks = 0;          // DAT0 low after the response
  DataPhase data = DataPhase::None;

  CardState state() const { return static_cast<CardState>((payload >> 9) & 0xF); }
};

// Bits [hi:lo] of a 128-bit register held MSB first.
inline std::uint64_t bits_of(const std::array<std::uint8_t, 16>& r, unsigned hi, unsigned lo) {
  std::uint64_t v = 0;
  for (unsigned b = hi + 1; b-- > lo;) v = (v << 1) | ((r[15 - b / 8] >> (b % 8)) & 1);
  return v;
}

inline EmmcGeometry small_geometry(std::uint64_t sectors = 8192, unsigned boot_mult = 2) {
  EmmcGeometry g;
  g.user_sectors = sectors;
  g.boot_size_mult = boot_mult;
  return g;
}

// A 4 GiB sector-addressed device; the in-memory store keeps only written sectors.
inline EmmcGeometry big_geometry() {
  EmmcGeometry g;
  g.boot_size_mult = 2;
  return g;
}

class Host {
 public:
  Clock clock;
  NoMemory memory;
  Violations violations;
  FaultPlan plan;
  Context ctx{clock, memory, violations, plan};
  std::unique_ptr<EmmcStorage> storage;
  std::unique_ptr<EmmcCard> card;
  BusConfig bus{1, 400'000, false};
  std::uint16_t rca = 1;
  bool wait_busy = true;

  explicit Host(EmmcGeometry g = small_geometry(), EmmcOptions o = {}, const char* plan_text = nullptr) {
    if (plan_text) {
      std::string err;
      EXPECT_TRUE(plan.add_plan(plan_text, &err)) << err;
    }
    storage = EmmcStorage::in_memory(g);
    card = std::make_unique<EmmcCard>(ctx, *storage, o);
  }
  // Uses an already opened storage (device directory tests).
  Host(std::unique_ptr<EmmcStorage> s, EmmcOptions o = {}) : storage(std::move(s)) {
    card = std::make_unique<EmmcCard>(ctx, *storage, o);
  }

  Resp cmd(unsigned index, std::uint32_t arg) {
    CommandOutcome o = card->command(static_cast<std::uint8_t>(index), arg, bus);
    Resp r;
    r.data = o.data;
    clock.advance(o.response_ticks);
    const ResponseFrame& f = o.response;
    if (f.bits == 0) return r;
    r.present = true;
    r.bits = f.bits;
    r.index = f.raw[0] & 0x3F;
    if (f.bits == 48) {
      r.payload = (std::uint32_t{f.raw[1]} << 24) | (std::uint32_t{f.raw[2]} << 16) | (std::uint32_t{f.raw[3]} << 8) |
                  f.raw[4];
      r.crc_ok = (f.raw[5] >> 1) == crc7_of(f.raw.data(), 5);
      r.end_ok = f.raw[5] & 1;
    } else {
      std::copy(f.raw.begin() + 1, f.raw.begin() + 17, r.reg.begin());
      r.crc_ok = (f.raw[16] >> 1) == crc7_of(&f.raw[1], 15);
      r.end_ok = f.raw[16] & 1;
    }
    r.busy = o.busy_after;
    if (o.busy_after) {
      Ticks until = card->busy_until();
      r.busy_ticks = until > clock.now() ? until - clock.now() : 0;
      if (wait_busy && until != kNever) clock.advance_to(until);
    }
    return r;
  }

  // CMD13; the card status, or nullopt when the card is silent.
  std::optional<std::uint32_t> status() {
    Resp r = cmd(13, std::uint32_t{rca} << 16);
    if (!r.present) return std::nullopt;
    return r.payload;
  }

  // Identification to stand-by. Returns the number of CMD1 polls it took (0 if never ready).
  unsigned identify(unsigned max_polls = 1000) {
    bus = {1, 400'000, false};
    cmd(0, 0);
    unsigned polls = 0;
    for (;;) {
      if (polls == max_polls) return 0;
      Resp r = cmd(1, 0x40FF8080);
      ++polls;
      if (!r.present) return 0;
      if (r.payload & 0x80000000u) break;
    }
    cmd(2, 0);
    cmd(3, std::uint32_t{rca} << 16);
    return polls;
  }

  // Identification, selection and the card's bus width (no high speed): the card in tran.
  void to_tran(unsigned width = 1, std::uint64_t hz = 20'000'000) {
    identify();
    bus.clock_hz = hz;
    cmd(7, std::uint32_t{rca} << 16);
    cmd(16, 512);
    if (width != 1) {
      cmd(6, 0x03B70000u | ((width == 8 ? 2u : 1u) << 8));
    }
    bus.width = width;
  }

  void switch_byte(unsigned index, std::uint8_t value, unsigned mode = 3) {
    cmd(6, (mode << 24) | (index << 16) | (std::uint32_t{value} << 8));
  }

  std::vector<ReadBlock> read(unsigned index, std::uint32_t arg, unsigned blocks, Resp* resp = nullptr) {
    Resp r = cmd(index, arg);
    if (resp) *resp = r;
    std::vector<ReadBlock> out;
    if (r.data != DataPhase::Read) return out;
    for (unsigned i = 0; i < blocks; ++i) {
      ReadBlock b = card->read_block(bus, clock.now());
      if (b.present && b.ready_at > clock.now()) clock.advance_to(b.ready_at);
      out.push_back(std::move(b));
      if (!out.back().present) break;
    }
    return out;
  }

  std::vector<WriteAck> write(unsigned index, std::uint32_t arg, const std::vector<std::vector<std::uint8_t>>& blocks,
                              Resp* resp = nullptr) {
    Resp r = cmd(index, arg);
    if (resp) *resp = r;
    std::vector<WriteAck> out;
    if (r.data != DataPhase::Write) return out;
    for (const auto& b : blocks) {
      Ticks at = clock.now() + 600;
      clock.advance_to(at);
      WriteAck a = card->write_block(b, bus, at);
      if (a.token && a.busy_until != kNever && a.busy_until > clock.now()) clock.advance_to(a.busy_until);
      out.push_back(a);
    }
    return out;
  }

  // CMD19 with `sent` at width w19, then CMD14 reading back at width w14.
  std::optional<ReadBlock> bus_test(unsigned w19, unsigned w14, const std::vector<std::uint8_t>& sent) {
    bus.width = w19;
    Resp r = cmd(19, 0);
    if (r.data != DataPhase::BusTestWrite) return std::nullopt;
    clock.advance(600);
    card->write_block(sent, bus, clock.now());
    bus.width = w14;
    r = cmd(14, 0);
    if (r.data != DataPhase::BusTestRead) return std::nullopt;
    ReadBlock b = card->read_block(bus, clock.now());
    if (b.present && b.ready_at > clock.now()) clock.advance_to(b.ready_at);
    return b;
  }

  std::array<std::uint8_t, 512> ext_csd() {
    auto blocks = read(8, 0, 1);
    std::array<std::uint8_t, 512> e{};
    EXPECT_EQ(blocks.size(), 1u);
    if (!blocks.empty() && blocks[0].present) std::copy(blocks[0].data.begin(), blocks[0].data.end(), e.begin());
    return e;
  }

  std::vector<std::uint8_t> sector(Area a, std::uint64_t lba) {
    std::vector<std::uint8_t> s(512);
    storage->read(a, lba, s.data());
    return s;
  }
};

inline std::vector<std::uint8_t> pattern(std::uint8_t seed) {
  std::vector<std::uint8_t> b(512);
  for (unsigned i = 0; i < 512; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}

}  // namespace vboard::test
