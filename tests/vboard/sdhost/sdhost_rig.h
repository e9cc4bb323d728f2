// A scripted card and a small test host, written from the SD host controller text: the card
// answers on the wires only (frames with their real index and CRC7, data blocks, DAT0 busy);
// the rig drives the controller through its registers as a host driver would.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vboard/clock.h"
#include "vboard/faults.h"
#include "vboard/model.h"
#include "vboard/sd_bus.h"
#include "vboard/sdhost.h"

namespace vboard::testing {

inline Ticks clocks_at(std::uint64_t n, std::uint64_t hz) { return hz ? (n * kTicksPerSecond + hz - 1) / hz : n; }

// A 48-bit frame: start 0, transmission 0, the 6-bit index field, 32 bits, CRC7, end bit 1.
inline ResponseFrame frame48(std::uint8_t index_field, std::uint32_t payload) {
  ResponseFrame f;
  f.bits = 48;
  f.raw[0] = index_field & 0x3F;
  for (int i = 0; i < 4; ++i) f.raw[1 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
  f.raw[5] = static_cast<std::uint8_t>((sd_crc7(f.raw.data(), 5) << 1) | 1);
  return f;
}

// R3: index field 0x3F and all-ones in place of the CRC.
inline ResponseFrame frame_r3(std::uint32_t ocr) {
  ResponseFrame f = frame48(0x3F, ocr);
  f.raw[5] = 0xFF;
  return f;
}

// R2: start, transmission, 111111, register bits 127:8, CRC7 over them, end bit.
inline ResponseFrame frame136(const std::array<std::uint8_t, 15>& reg127_8) {
  ResponseFrame f;
  f.bits = 136;
  f.raw[0] = 0x3F;
  for (int i = 0; i < 15; ++i) f.raw[1 + i] = reg127_8[i];
  f.raw[16] = static_cast<std::uint8_t>((sd_crc7(f.raw.data() + 1, 15) << 1) | 1);
  return f;
}

class FakeCard : public SdCard {
 public:
  explicit FakeCard(Clock& c) : clock_(c) {}

  // --- script ---
  bool present = true;
  std::uint32_t status = 0x900;                 // R1 of every command unless overridden
  std::map<std::uint8_t, std::uint32_t> status_for;
  std::set<std::uint8_t> silent;                // no response at all
  enum Corrupt { None, Crc, Index, EndBit };
  std::map<std::uint8_t, Corrupt> corrupt;
  std::array<std::uint8_t, 15> r2{};            // CID/CSD bits 127:8 for CMD2/CMD9
  Ticks r1b_busy = 2000;                        // busy after CMD6, CMD7 and CMD12
  Ticks read_latency = ticks_from_us(100);
  Ticks write_busy = ticks_from_us(15);
  bool busy_forever = false;
  unsigned block_len = 512;
  std::vector<std::uint8_t> media;              // read source: block b is media[b*block_len...]
  std::set<unsigned> bad_read_crc;              // blocks of a read (0-based) sent with a bad CRC
  std::set<unsigned> no_read_data;              // blocks of a read the card never sends
  std::set<unsigned> negative_crc_status;       // written blocks (0-based) answered with a bad CRC status
  std::set<unsigned> no_token;                  // written blocks answered with nothing

  // --- record ---
  struct Cmd {
    std::uint8_t index;
    std::uint32_t arg;
    BusConfig bus;
    Ticks at;
  };
  std::vector<Cmd> log;
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<Ticks> read_ready;  // ready time of every block handed out
  std::vector<Ticks> read_starts; // time of every request for a block

  std::vector<std::uint8_t> written_bytes() const {
    std::vector<std::uint8_t> out;
    for (const auto& b : written) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  CommandOutcome command(std::uint8_t index, std::uint32_t arg, const BusConfig& bus) override {
    log.push_back({index, arg, bus, clock_.now()});
    CommandOutcome o;
    if (silent.count(index)) return o;
    const std::uint32_t st = status_for.count(index) ? status_for[index] : status;
    if (index == 0) {
      phase_ = DataPhase::None;
      o.response_ticks = clocks_at(48, bus.clock_hz);
      return o;
    }
    if (index == 1) {
      o.response = frame_r3(0x80FF8080);
    } else if (index == 2 || index == 9) {
      o.response = frame136(r2);
    } else {
      o.response = frame48(index, st);
    }
    switch (corrupt.count(index) ? corrupt[index] : None) {
      case Crc: o.response.raw[o.response.bits / 8 - 1] ^= 0x02; break;
      case Index:  // a wrong index under a CRC that matches it
        o.response.raw[0] ^= 0x01;
        o.response.raw[5] = static_cast<std::uint8_t>((sd_crc7(o.response.raw.data(), 5) << 1) | 1);
        break;
      case EndBit: o.response.raw[o.response.bits / 8 - 1] &= 0xFE; break;
      case None: break;
    }
    o.response_ticks = clocks_at(48 + 2 + o.response.bits, bus.clock_hz);
    const Ticks resp_end = clock_.now() + o.response_ticks;
    switch (index) {
      case 6:
      case 7:
      case 12:
        o.busy_after = true;
        busy_end_ = resp_end + r1b_busy;
        if (index == 12) phase_ = DataPhase::None;
        break;
      case 8:
      case 17:
      case 18:
      case 14:
        phase_ = index == 14 ? DataPhase::BusTestRead : DataPhase::Read;
        multi_ = index == 18;
        next_block_ = index == 18 || index == 17 ? arg : 0;
        served_ = 0;
        break;
      case 19:
      case 24:
      case 25:
        phase_ = index == 19 ? DataPhase::BusTestWrite : DataPhase::Write;
        multi_ = index == 25;
        received_ = 0;
        break;
      default: break;
    }
    o.data = phase_;
    return o;
  }

  ReadBlock read_block(const BusConfig& bus, Ticks start) override {
    ReadBlock rb;
    read_starts.push_back(start);
    if (phase_ != DataPhase::Read && phase_ != DataPhase::BusTestRead) return rb;
    const unsigned k = served_++;
    if (!multi_) phase_ = DataPhase::None;
    if (no_read_data.count(k)) return rb;
    rb.present = true;
    rb.data.assign(block_len, 0xEE);
    std::size_t from = std::size_t{next_block_} * block_len;
    for (unsigned i = 0; i < block_len && from + i < media.size(); ++i) rb.data[i] = media[from + i];
    ++next_block_;
    rb.crc_ok = !bad_read_crc.count(k);
    rb.ready_at = start + (k == 0 ? read_latency : 0) + clocks_at(block_len * 8 / bus.width + 18, bus.clock_hz);
    read_ready.push_back(rb.ready_at);
    return rb;
  }

  WriteAck write_block(const std::vector<std::uint8_t>& data, const BusConfig& /*bus*/, Ticks at) override {
    WriteAck a;
    if (phase_ != DataPhase::Write && phase_ != DataPhase::BusTestWrite) {
      a.token = false;
      return a;
    }
    const unsigned k = received_++;
    const bool bus_test = phase_ == DataPhase::BusTestWrite;
    if (!multi_) phase_ = DataPhase::None;
    if (no_token.count(k)) {
      a.token = false;
      return a;
    }
    if (negative_crc_status.count(k)) {
      a.crc_status_ok = false;
      return a;
    }
    written.push_back(data);
    if (bus_test) {
      a.token = false;  // a bus-test block gets no CRC status token
      return a;
    }
    busy_end_ = at + write_busy;
    a.busy_until = busy_end_;
    return a;
  }

  bool dat0_busy() const override { return busy_forever || clock_.now() < busy_end_; }
  Ticks busy_until() const override { return busy_forever ? kNever : busy_end_; }
  bool inserted() const override { return present; }

  Ticks busy_end() const { return busy_end_; }

 private:
  Clock& clock_;
  DataPhase phase_ = DataPhase::None;
  bool multi_ = false;
  std::uint32_t next_block_ = 0;
  unsigned served_ = 0, received_ = 0;
  Ticks busy_end_ = 0;
};

class Ram : public GuestMemory {
 public:
  explicit Ram(std::size_t n) : bytes(n, 0) {}
  bool read(std::uint32_t addr, void* dst, std::size_t n) override {
    if (std::size_t{addr} + n > bytes.size()) return false;
    std::memcpy(dst, bytes.data() + addr, n);
    ++reads;
    return true;
  }
  bool write(std::uint32_t addr, const void* src, std::size_t n) override {
    if (std::size_t{addr} + n > bytes.size()) return false;
    std::memcpy(bytes.data() + addr, src, n);
    ++writes;
    return true;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t reads = 0, writes = 0;
};

// Command register flags for the response kinds.
inline constexpr std::uint16_t kR1 = sdbit::Rsp48 | sdbit::CmdCrcCheck | sdbit::CmdIndexCheck;
inline constexpr std::uint16_t kR1b = sdbit::Rsp48Busy | sdbit::CmdCrcCheck | sdbit::CmdIndexCheck;
inline constexpr std::uint16_t kR2 = sdbit::Rsp136 | sdbit::CmdCrcCheck;
inline constexpr std::uint16_t kR3 = sdbit::Rsp48;

// What surrounds one controller on the board: clock, RAM, fault plan and the halts it asks for;
// the rig that derives from it builds `host` with its card.
struct Bench {
  Bench() { ctx.halt = [this](const std::string& why) { halts.push_back(why); }; }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  Clock clock;
  Ram ram{4u << 20};
  Violations violations;
  FaultPlan plan;
  Context ctx{clock, ram, violations, plan};
  std::vector<std::string> halts;
  std::unique_ptr<SdHost> host;

  // Accesses as the bus makes them: each costs 4 ticks first.
  std::uint32_t rd(std::uint32_t off, unsigned size) {
    clock.advance(4);
    return host->read(off, size);
  }
  void wr(std::uint32_t off, unsigned size, std::uint32_t v) {
    clock.advance(4);
    host->write(off, size, v);
  }
  std::uint8_t r8(std::uint32_t off) { return static_cast<std::uint8_t>(rd(off, 1)); }
  std::uint16_t r16(std::uint32_t off) { return static_cast<std::uint16_t>(rd(off, 2)); }
  std::uint32_t r32(std::uint32_t off) { return rd(off, 4); }
  void w8(std::uint32_t off, std::uint32_t v) { wr(off, 1, v); }
  void w16(std::uint32_t off, std::uint32_t v) { wr(off, 2, v); }
  void w32(std::uint32_t off, std::uint32_t v) { wr(off, 4, v); }

  std::uint16_t nis() { return static_cast<std::uint16_t>(host->read(sdreg::NorIntSta, 2)); }
  std::uint16_t eis() { return static_cast<std::uint16_t>(host->read(sdreg::ErrIntSta, 2)); }
};

struct Rig : Bench {
  explicit Rig(SdHostOptions opt = {}, bool with_card = true) {
    host = std::make_unique<SdHost>(ctx, with_card ? &card : nullptr, std::move(opt));
  }
  ~Rig() { host.reset(); }  // the controller goes before its card

  FakeCard card{clock};

  // Set-up as the standard's sequence gives it: internal clock on, wait for stable, SD clock
  // on at the divider, every status enabled, the bus width and speed chosen.
  void power_up(std::uint8_t div = 0, std::uint8_t host_ctrl = sdbit::BitMode4 | sdbit::HiSpeedEnable) {
    w16(sdreg::ClkCtrl, (div << 8) | sdbit::InternalClkEn);
    while (!(r16(sdreg::ClkCtrl) & sdbit::InternalClkStable)) {
    }
    w16(sdreg::ClkCtrl, (div << 8) | sdbit::InternalClkEn | sdbit::SDClkEnable);
    w16(sdreg::NorIntStaEn, 0x01FF);
    w16(sdreg::ErrIntStaEn, 0x03FF);
    w8(sdreg::Host, host_ctrl);
    w8(sdreg::Tmo, 14);
  }

  void send(std::uint8_t index, std::uint32_t arg, std::uint16_t flags) {
    w32(sdreg::Argument, arg);
    w16(sdreg::Cmd, (index << 8) | flags);
  }

  // Runs events until `done` holds or the deadline passes; true when it held.
  bool run_until(const std::function<bool()>& done, Ticks max = 20 * kTicksPerSecond) {
    const Ticks deadline = clock.now() + max;
    while (!done()) {
      Ticks t = clock.next_event_time();
      if (t == kNever || t > deadline) {
        clock.advance_to(deadline);
        return done();
      }
      clock.advance_to(t);
    }
    return true;
  }
  bool wait_nis(std::uint16_t bits) {
    return run_until([&] { return (nis() & bits) == bits || eis() != 0; }) && (nis() & bits) == bits;
  }
  bool wait_any_error() { return run_until([&] { return eis() != 0; }); }
  // Starts an SDMA transfer of `blocks` 512-byte blocks between RAM at 0x8000 (512 KiB
  // boundary) and card address 0x100: one block by CMD17/CMD24, more by CMD18/CMD25 with the
  // block count and Auto-CMD12.
  void start_sdma(bool read, unsigned blocks) {
    card.media.assign(blocks * 512, 0x3C);
    w32(sdreg::DmaAddr, 0x8000);
    w16(sdreg::BlockSz, 0x7000 | 512);
    const bool multi = blocks > 1;
    if (multi) w16(sdreg::BlockCnt, blocks);
    w16(sdreg::XfrMode, sdbit::DmaEnable | (read ? sdbit::DataXfrDirSel : 0) |
                            (multi ? sdbit::BlockCntEnable | sdbit::MultiBlockSel | sdbit::ACmd12Enable : 0));
    send(read ? (multi ? 18 : 17) : (multi ? 25 : 24), 0x100, kR1 | sdbit::DataPresentSel);
  }
  // Clears every status bit.
  void ack_all() {
    w16(sdreg::NorIntSta, 0xFFFF);
    w16(sdreg::ErrIntSta, 0xFFFF);
  }
};

}  // namespace vboard::testing
