// The eMMC device model. Behaviour follows JEDEC eMMC 4.5/5.0 (device states and transitions,
// card status types and clear conditions, EXT_CSD access types, SWITCH, bus testing).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "vboard/emmc.h"

namespace vboard {
namespace {

// Simulates an eMMC device at the level of bus commands and data blocks, with planned faults woven
// in. command() runs a command against the card state, builds the response frame and may open a
// transfer in xfer_; read_block and write_block then move that transfer one block at a time. A
// busy period ends in a clock event, which applies a pending switch and leaves the programming
// state, while written sectors reach storage through later events of their own. Errors gather in
// pending_ until an R1 response carries and clears them, so the order of replies and state changes
// matters.
std::uint8_t crc7(const std::uint8_t* p, std::size_t n) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = p[i];
    for (int bit = 7; bit >= 0; --bit) {
      bool in = ((b >> bit) & 1) ^ ((crc >> 6) & 1);
      crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
      if (in) crc ^= 0x09;
    }
  }
  return crc;
}

// Sets bits [hi:lo] of a 128-bit register held MSB first.
void put_bits(std::array<std::uint8_t, 16>& reg, unsigned hi, unsigned lo, std::uint64_t v) {
  for (unsigned b = lo; b <= hi; ++b) {
    // Bit 127 is the top bit of byte 0 and bit 0 the lowest of byte 15: b = 103 gives byte 15 - 12
    // = 3, bit 7.
    unsigned byte = 15 - b / 8, bit = b % 8;
    if ((v >> (b - lo)) & 1) reg[byte] = static_cast<std::uint8_t>(reg[byte] | (1u << bit));
    else reg[byte] = static_cast<std::uint8_t>(reg[byte] & ~(1u << bit));
  }
}

// Puts the CRC7 of the first 15 bytes into bits 7:1 of the last byte, with the fixed 1 in bit 0.
// It has to run after the last put_bits, or the CRC would be stale.
void seal(std::array<std::uint8_t, 16>& reg) {
  reg[15] = static_cast<std::uint8_t>((crc7(reg.data(), 15) << 1) | 1);
}

const char* area_name(Area a) {
  switch (a) {
    case Area::User: return "user";
    case Area::Boot1: return "boot1";
    case Area::Boot2: return "boot2";
    case Area::Any: break;
  }
  return "any";
}

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Data on the DAT lines: byte stream -> per-clock line values at a width, and back. Lines the
// sender does not drive read high (pull-ups).
std::vector<std::uint8_t> to_lines(const std::vector<std::uint8_t>& bytes, unsigned width) {
  std::vector<std::uint8_t> clk;
  clk.reserve(bytes.size() * 8 / width);
  // Lines above the width stay 1: width 4 gives 0xF0 and width 1 gives 0xFE. Byte 0xA5 on four
  // lines therefore becomes 0xFA, then 0xF5.
  std::uint8_t undriven = static_cast<std::uint8_t>(0xFF << width);
  for (std::uint8_t b : bytes) {
    if (width == 8) {
      clk.push_back(b);
    } else if (width == 4) {
      clk.push_back(static_cast<std::uint8_t>(undriven | (b >> 4)));
      clk.push_back(static_cast<std::uint8_t>(undriven | (b & 0x0F)));
    } else {
      for (int i = 7; i >= 0; --i) clk.push_back(static_cast<std::uint8_t>(undriven | ((b >> i) & 1)));
    }
  }
  return clk;
}

// Rebuilds n bytes from line samples at the receiver's width. The sender's width may differ, so
// samples can run out; missing clocks read as 0xFF, and samples left over are ignored.
std::vector<std::uint8_t> from_lines(const std::vector<std::uint8_t>& clk, unsigned width, std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  std::size_t c = 0;
  auto at = [&](std::size_t i) -> std::uint8_t { return i < clk.size() ? clk[i] : 0xFF; };
  for (std::size_t i = 0; i < n; ++i) {
    if (width == 8) {
      out[i] = at(c++);
    } else if (width == 4) {
      std::uint8_t hi = at(c++) & 0x0F, lo = at(c++) & 0x0F;
      out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    } else {
      std::uint8_t v = 0;
      for (int k = 0; k < 8; ++k) v = static_cast<std::uint8_t>((v << 1) | (at(c++) & 1));
      out[i] = v;
    }
  }
  return out;
}

// Only 1, 4 and 8 data lines exist; any other width drives DAT0 alone.
BusConfig driven(const BusConfig& b) {
  BusConfig d = b;
  if (d.width != 4 && d.width != 8) d.width = 1;
  return d;
}

bool one_of(std::initializer_list<FaultKind> ks, FaultKind k) {
  return std::find(ks.begin(), ks.end(), k) != ks.end();
}

}  // namespace

const char* card_state_name(CardState s) {
  switch (s) {
    case CardState::Idle: return "idle";
    case CardState::Ready: return "ready";
    case CardState::Ident: return "ident";
    case CardState::Stby: return "stby";
    case CardState::Tran: return "tran";
    case CardState::Data: return "data";
    case CardState::Rcv: return "rcv";
    case CardState::Prg: return "prg";
    case CardState::Dis: return "dis";
    case CardState::Btst: return "btst";
    case CardState::Ina: return "ina";
  }
  return "?";
}

EmmcCard::EmmcCard(Context& ctx, EmmcStorage& storage, EmmcOptions opts)
    : ctx_(ctx), storage_(storage), opts_(opts) {
  power_up();
  // Removal at a time (or from the start) happens whether or not a command is on the bus.
  for (const auto& r : ctx_.faults.rules()) {
    if (r.kind != FaultKind::CardRemoved) continue;
    if (r.trigger.type != Trigger::Type::Time && r.trigger.type != Trigger::Type::None) continue;
    Ticks at = r.trigger.type == Trigger::Type::Time ? r.trigger.time : ctx_.clock.now();
    // The ids are kept so that the destructor can cancel the events, whose callbacks hold this.
    timed_events_.push_back(ctx_.clock.schedule_at(at, [this] { check_removal(); }));
  }
}

// Callbacks that capture this are cancelled before the object goes. A block still being programmed
// is in landings_, so it never reaches storage; the commit covers what has landed.
EmmcCard::~EmmcCard() {
  ctx_.clock.cancel(busy_event_);
  for (auto id : landings_) ctx_.clock.cancel(id);
  for (auto id : timed_events_) ctx_.clock.cancel(id);
  storage_.commit();
}

// Rule ids are 1-based positions in the plan: id 1 is element 0. An id below 1 or past the end
// gives null, and callers test for that.
const Rule* EmmcCard::rule(int id) const {
  const auto& v = ctx_.faults.rules();
  return id >= 1 && static_cast<std::size_t>(id) <= v.size() ? &v[static_cast<std::size_t>(id) - 1] : nullptr;
}

// Transfers keep ids because cmd_rules_ is emptied when the command finishes, while its blocks
// come later.
std::vector<int> EmmcCard::ids(const std::vector<const Rule*>& rules) {
  std::vector<int> out;
  for (const Rule* r : rules) out.push_back(r->id);
  return out;
}

// Commands and block transfers poll this as well as the timed event, so whichever comes first
// takes the card out. The early return keeps the rule from firing twice.
void EmmcCard::check_removal() {
  if (removed_) return;
  auto due = ctx_.faults.active({FaultKind::CardRemoved}, ctx_.clock.now());
  if (!due.empty()) removal(due.front(), nullptr);
}

bool EmmcCard::inserted() const {
  // The slot's switch opens at the planned time even when no command is on the bus. The card
  // object is never const itself; only this query is.
  const_cast<EmmcCard*>(this)->check_removal();
  return !removed_;
}

// With ByCapacity a device of exactly 2 GiB still uses byte addresses, and one sector more
// switches it to sector addresses. The OCR, the CSD and data_command all rely on this answer and
// must agree.
bool EmmcCard::sector_mode() const {
  switch (opts_.addressing) {
    case EmmcAddressing::Byte: return false;
    case EmmcAddressing::Sector: return true;
    case EmmcAddressing::ByCapacity: break;
  }
  return storage_.geometry().user_sectors * kSectorSize > (2ull << 30);
}

unsigned EmmcCard::bus_width() const {
  switch (bus_width_value_) {
    case 1: return 4;
    case 2: return 8;
    default: return 1;
  }
}

Area EmmcCard::access_area() const {
  switch (ext_[ext_csd::kPartitionConfig] & 7) {
    case 1: return Area::Boot1;
    case 2: return Area::Boot2;
    default: return Area::User;
  }
}

// Works on a copy, as sent for CMD8. The width byte reads as 0 because the real code lives in
// bus_width_value_, and the boot protection status is derived at each read instead of being
// stored.
std::array<std::uint8_t, 512> EmmcCard::ext_csd() const {
  auto e = ext_;
  e[ext_csd::kBusWidth] = 0;
  e[ext_csd::kBootWpStatus] = boot_wp_status();
  return e;
}

// --- registers and lifetimes ---

void EmmcCard::build_registers() {
  const EmmcGeometry& g = storage_.geometry();
  cid_.fill(0);
  put_bits(cid_, 127, 120, 0xFE);  // manufacturer: a test ID
  put_bits(cid_, 113, 112, 1);     // BGA
  put_bits(cid_, 111, 104, 0x00);
  const char* pnm = "VBEMMC";
  for (unsigned i = 0; i < 6; ++i) put_bits(cid_, 103 - 8 * i, 96 - 8 * i, static_cast<std::uint8_t>(pnm[i]));
  put_bits(cid_, 55, 48, 0x10);         // product revision 1.0
  put_bits(cid_, 47, 16, 0x00000001);   // serial number
  put_bits(cid_, 15, 8, 0x15);          // January, year code 5
  seal(cid_);

  csd_.fill(0);
  std::uint64_t c_size = 0xFFF, mult = 7, read_bl_len = 9;
  if (!sector_mode()) {
    // Byte addressing: capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN, with
    // READ_BL_LEN 9, 10 or 11 (512 to 2048-byte blocks; the data blocks stay 512 bytes), so the
    // register states devices up to 4 GiB: the smallest block length and multiplier that hold it.
    const std::uint64_t n = g.user_sectors;  // in 512-byte units
    mult = 0;
    // A 2 GiB device has n = 4194304. The multiplier climbs to 7, where n >> 9 is 8192, still too
    // many, so the block length goes to 10 and n >> 10 = 4096 fits. C_SIZE becomes 4095, and 4096
    // * 512 * 1024 gives 2 GiB back.
    while ((n >> (read_bl_len - 9 + mult + 2)) > 4096) {
      if (mult < 7) {
        ++mult;
      } else if (read_bl_len < 11) {
        ++read_bl_len;
      } else {
        break;
      }
    }
    c_size = std::min<std::uint64_t>(n >> (read_bl_len - 9 + mult + 2), 4096) - 1;
  }
  put_bits(csd_, 127, 126, 3);  // CSD structure in EXT_CSD
  put_bits(csd_, 125, 122, opts_.spec_vers & 0xF);  // SPEC_VERS
  put_bits(csd_, 119, 112, 0x27);
  put_bits(csd_, 111, 104, 0x01);
  put_bits(csd_, 103, 96, 0x32);  // 26 MHz
  put_bits(csd_, 95, 84, 0x0F5);
  put_bits(csd_, 83, 80, read_bl_len);
  put_bits(csd_, 73, 62, c_size);
  put_bits(csd_, 61, 50, 0xFFF);  // VDD currents
  put_bits(csd_, 49, 47, mult);
  put_bits(csd_, 46, 42, 0x1F);
  put_bits(csd_, 41, 37, 0x1F);
  put_bits(csd_, 36, 32, 0x0F);
  put_bits(csd_, 31, 31, 1);
  put_bits(csd_, 28, 26, 2);
  put_bits(csd_, 25, 22, 9);      // WRITE_BL_LEN
  seal(csd_);

  ext_.fill(0);
  namespace x = ext_csd;
  ext_[x::kErasedMemCont] = g.fill == 0xFF ? 1 : 0;
  ext_[x::kExtCsdRev] = static_cast<std::uint8_t>(opts_.ext_csd_rev);
  ext_[x::kCsdStructure] = 2;
  ext_[x::kDeviceType] = opts_.hs52 ? 0x03 : 0x01;  // high speed at 26 (and 52) MHz
  ext_[x::kDriverStrength] = 0x01;
  ext_[x::kPartitionSwitchTime] = 10;
  std::uint64_t sec = g.user_sectors;
  for (unsigned i = 0; i < 4; ++i) ext_[x::kSecCount + i] = static_cast<std::uint8_t>(sec >> (8 * i));
  ext_[x::kHcWpGrpSize] = 1;
  ext_[222] = 1;  // REL_WR_SEC_C
  ext_[223] = 1;  // ERASE_TIMEOUT_MULT
  ext_[x::kHcEraseGrpSize] = 1;
  ext_[x::kBootSizeMult] = static_cast<std::uint8_t>(g.boot_size_mult);
  ext_[x::kGenericCmd6Time] = 10;
  ext_[x::kBkopsSupport] = 1;
  ext_[x::kHpiFeatures] = 1;
  ext_[x::kSCmdSet] = 1;
  // Retained bytes come back from the device record.
  for (const auto& [idx, v] : storage_.retained()) {
    if (idx == x::kPartitionConfig) ext_[idx] = static_cast<std::uint8_t>(v & 0xF8);
    else if (idx == x::kBootWp) ext_[idx] = static_cast<std::uint8_t>(v & 0x1C);
    else if (idx == x::kBootBusConditions || idx == x::kBkopsEn) ext_[idx] = v;
  }
}

// CMD0 passes false and a power-up true. Both return the bus to one line and legacy timing, so the
// host must negotiate again; power-on boot protection survives CMD0 but not a power cycle.
void EmmcCard::reset_volatile(bool power) {
  namespace x = ext_csd;
  // E_P: lost on CMD0 and power cycle.
  ext_[x::kPartitionConfig] &= 0xF8;
  bus_width_value_ = 0;
  ext_[x::kHsTiming] = 0;
  ext_[x::kHpiMgmt] = 0;
  ext_[x::kEraseGroupDef] = 0;
  ext_[x::kPowerClass] = 0;
  ext_[x::kCmdSet] = 0;
  // C_P: lost on power cycle only.
  if (power) ext_[x::kBootWp] &= 0x1C;
}

// Cancelling the busy event and clearing switch_ drops a switch whose busy was still running, so
// its byte keeps the old value. landings_ is left alone: accepted blocks still reach storage after
// a CMD0. held_until_ is not touched either, so a fault can hold DAT0 low through it.
void EmmcCard::go_idle() {
  state_ = CardState::Idle;
  rca_ = 1;
  pending_ = 0;
  next_bits_.clear();
  cmd12_bits_.clear();
  cmd1_polls_ = 0;
  ident_clock_noted_ = false;
  xfer_ = Transfer{};
  switch_ = PendingSwitch{};
  ctx_.clock.cancel(busy_event_);
  busy_until_ = std::min(busy_until_, ctx_.clock.now());
  reset_volatile(false);
}

// Blocks that are still programming are cancelled here and lost, and the registers are rebuilt
// from the retained bytes. removed_ is not reset, so a removed card stays out.
void EmmcCard::power_up() {
  ctx_.clock.cancel(busy_event_);
  for (auto id : landings_) ctx_.clock.cancel(id);
  landings_.clear();
  build_registers();
  reset_volatile(true);
  go_idle();
  busy_until_ = 0;
  held_until_ = 0;
}

void EmmcCard::power_cycle() {
  CardLogEntry e;
  e.type = CardLogEntry::Type::Power;
  e.time = ctx_.clock.now();
  e.event = "power-cycle";
  log_.add(e);
  power_up();
}

// Whatever must survive has to be in storage or its retained bytes before this call, because
// power_up cancels pending landings and clears the transfer. The commit comes last.
void EmmcCard::lose_power(const std::string& why) {
  CardLogEntry e;
  e.type = CardLogEntry::Type::Power;
  e.time = ctx_.clock.now();
  e.event = why;
  log_.add(e);
  power_up();
  e.event = "power-on";
  log_.add(e);
  storage_.commit();
}

// Bit 0 protects until power-off and bit 2 for good. Without bit 7 they cover both boot areas;
// with it, bits 1 and 3 name the area. So 0x01 protects both and 0x83 protects boot2 alone.
bool EmmcCard::boot_write_protected(Area a) const {
  if (a == Area::User) return false;
  std::uint8_t wp = ext_[ext_csd::kBootWp];
  bool per_area = wp & 0x80;  // B_SEC_WP_SEL
  bool second = a == Area::Boot2;
  bool pwr = (wp & 0x01) && (!per_area || ((wp & 0x02) != 0) == second);
  bool perm = (wp & 0x04) && (!per_area || ((wp & 0x08) != 0) == second);
  return pwr || perm;
}

// Boot1 is in bits 1:0 and boot2 in bits 3:2. Permanent protection (2) is tested first so that it
// wins over power-on protection (1). 0x83 gives 0 | (1 << 2) = 4. The conditions must stay in step
// with boot_write_protected.
std::uint8_t EmmcCard::boot_wp_status() const {
  auto code = [&](Area a) -> std::uint8_t {
    std::uint8_t wp = ext_[ext_csd::kBootWp];
    bool per_area = wp & 0x80;
    bool second = a == Area::Boot2;
    if ((wp & 0x04) && (!per_area || ((wp & 0x08) != 0) == second)) return 2;
    if ((wp & 0x01) && (!per_area || ((wp & 0x02) != 0) == second)) return 1;
    return 0;
  };
  return static_cast<std::uint8_t>(code(Area::Boot1) | (code(Area::Boot2) << 2));
}

// --- time ---

Ticks EmmcCard::clocks(std::uint64_t n, const BusConfig& bus) const {
  if (bus.clock_hz == 0) return 0;
  // Rounds up so that a transfer never ends early. 48 clocks at 400 kHz last 120 microseconds.
  return (n * kTicksPerSecond + bus.clock_hz - 1) / bus.clock_hz;
}

// Two limits are tested because a later, shorter busy can replace busy_until_ while a fault still
// holds DAT0 low through held_until_.
bool EmmcCard::dat0_busy() const {
  Ticks now = ctx_.clock.now();
  return !removed_ && (now < busy_until_ || now < held_until_);
}

Ticks EmmcCard::busy_until() const { return removed_ ? ctx_.clock.now() : std::max(busy_until_, held_until_); }

// Begins a busy period or replaces the running one. A rule passed as hint is used directly;
// otherwise lookup decides whether the command's rules are searched. write_block turns that off,
// as it has already collected its block faults.
void EmmcCard::start_busy(Ticks until, CardLogEntry* entry, const Rule* hint, bool lookup) {
  // A held-busy fault stretches this busy (DAT0 low for longer, or for good).
  const Rule* held = hint;
  if (!held && lookup) held = command_fault(FaultKind::BusyHeld, cmd_rules_);
  if (held) {
    std::string t = held->param("ticks", "forever");
    Ticks extra = t == "forever" ? kNever : held->param_u64("ticks", 0);
    // Comparing with kNever - extra saturates the sum, so a huge extra time becomes an endless
    // busy instead of wrapping round to an early end.
    until = extra == kNever || until > kNever - extra ? kNever : until + extra;
    fired(held, "DAT0 held " + (extra == kNever ? std::string("for good") : std::to_string(extra) + " ticks"), entry);
    held_until_ = until;
  }
  ctx_.clock.cancel(busy_event_);
  busy_until_ = std::max(until, ctx_.clock.now());
  ctx_.clock.note_activity(Activity::Busy, ctx_.clock.now(), busy_until_ == kNever ? ctx_.clock.now() : busy_until_);
  // An endless busy gets no event, so end_of_busy does not run for it: a pending switch stays
  // unapplied and the card stays in its programming state until something resets it.
  if (busy_until_ != kNever) busy_event_ = ctx_.clock.schedule_at(busy_until_, [this] { end_of_busy(); });
}

void EmmcCard::end_of_busy() {
  busy_event_ = 0;
  // The switch is applied before the commit request below, so a retained byte it changes is part
  // of the record that gets saved.
  if (switch_.active) apply_switch();
  // The device record is brought up to date when programming ends (a write, a switch), not
  // after every block of a multiple-block write.
  bool programmed = state_ == CardState::Prg || state_ == CardState::Dis;
  if (state_ == CardState::Prg) state_ = CardState::Tran;
  else if (state_ == CardState::Dis) state_ = CardState::Stby;
  if (programmed) storage_.commit_soon();
}

// --- faults ---

void EmmcCard::fired(const Rule* r, const std::string& what, CardLogEntry* entry) {
  ctx_.faults.fire(r, ctx_.clock.now(), what);
  std::string tag = fault_kind_name(r->kind);
  if (entry) {
    entry->faults.push_back(tag);
  } else if (have_entry_ && last_entry_ < log_.entries().size()) {
    log_.at(last_entry_).faults.push_back(tag);
  }
}

// Rules bound to this command win over those the plan reports as active now. The rule is only
// found here; the caller reports it.
const Rule* EmmcCard::command_fault(FaultKind kind, const std::vector<const Rule*>& cmd_rules) {
  for (const Rule* r : cmd_rules)
    if (r->kind == kind && !r->exhausted()) return r;
  auto act = ctx_.faults.active({kind}, ctx_.clock.now());
  return act.empty() ? nullptr : act.front();
}

std::vector<const Rule*> EmmcCard::block_faults(std::initializer_list<FaultKind> kinds, Direction d,
                                                std::uint64_t lba, bool media) {
  std::vector<const Rule*> out;
  std::uint64_t k = xfer_.blocks + 1;  // this block, 1-based within the transfer
  for (int id : xfer_.rules) {
    const Rule* r = rule(id);
    if (!r || !one_of(kinds, r->kind) || r->exhausted()) continue;
    // Without a block parameter, DataCrc, DataTimeout and PowerCut rules hit block 1 and the other
    // kinds hit every block. With block=3 a rule acts when two blocks are done, as k is then 3.
    bool all_blocks = !r->has("block") && !one_of({FaultKind::DataCrc, FaultKind::DataTimeout, FaultKind::PowerCut}, r->kind);
    if (all_blocks || r->param_u64("block", 1) == k) out.push_back(r);
  }
  if (media && !ctx_.faults.rules().empty()) {
    for (const Rule* r : ctx_.faults.on_sectors(xfer_.area, d, static_cast<std::uint32_t>(lba), 1, ctx_.clock.now()))
      if (one_of(kinds, r->kind)) out.push_back(r);
  }
  for (const Rule* r : ctx_.faults.active(kinds, ctx_.clock.now())) out.push_back(r);
  return out;
}

// Releases DAT0 and drops the open transfer. It adds its own log entry, so the caller's entry is
// tagged separately.
void EmmcCard::removal(const Rule* r, CardLogEntry* entry) {
  removed_ = true;
  ctx_.faults.fire(r, ctx_.clock.now(), "card removed");
  if (entry) entry->faults.push_back(fault_kind_name(r->kind));
  CardLogEntry e;
  e.type = CardLogEntry::Type::Power;
  e.time = ctx_.clock.now();
  e.event = "removed";
  e.faults.push_back(fault_kind_name(r->kind));
  log_.add(e);
  ctx_.clock.cancel(busy_event_);
  busy_until_ = std::min(busy_until_, ctx_.clock.now());
  held_until_ = 0;
  xfer_ = Transfer{};
}

// High speed raises the limit only if the device type also offers 52 MHz; a card without that bit
// keeps the legacy limit even with HS_TIMING at 1.
std::uint64_t EmmcCard::timing_limit_hz() const {
  const bool hs52 = ext_[ext_csd::kDeviceType] & 0x02;
  return (ext_[ext_csd::kHsTiming] & 0x0F) && hs52 ? kHsMaxHz : kLegacyMaxHz;
}

void EmmcCard::note_clock(const BusConfig& bus, std::uint8_t index) {
  // A clock above the timing's limit is the host's fault: recorded when it begins (or its
  // clock or timing changes), and the device still answers.
  const std::uint64_t limit = timing_limit_hz();
  const bool over = bus.clock_hz > limit;
  if (over && (bus.clock_hz != over_clock_hz_ || limit != over_clock_limit_))
    ctx_.violation("emmc", index,
                   "clock of " + std::to_string(bus.clock_hz) + " Hz above " + std::to_string(limit / 1'000'000) +
                       " MHz in " + ((ext_[ext_csd::kHsTiming] & 0x0F) ? "high-speed" : "legacy") + " timing");
  // Remembering clock and limit gives one note per change, so repeated commands at the same
  // excessive clock stay silent. Going back within the limit stores 0, and the next excess is
  // noted again.
  over_clock_hz_ = over ? bus.clock_hz : 0;
  over_clock_limit_ = over ? limit : 0;
}

const Rule* EmmcCard::ceiling(const BusConfig& bus) {
  // The clock-ceiling fault: above its ceiling (by default the timing's own limit) responses
  // and data are sampled wrongly and fail their CRC.
  for (const Rule* r : ctx_.faults.active({FaultKind::ClockCeiling}, ctx_.clock.now())) {
    // The comparison is strict: with mhz=20 a 20 MHz bus passes and a 25 MHz bus fails. The
    // callers report the rule and spoil the CRC.
    const std::uint64_t limit = r->has("mhz") ? r->param_u64("mhz", 0) * 1'000'000 : timing_limit_hz();
    if (bus.clock_hz > limit) return r;
  }
  return nullptr;
}

std::string EmmcCard::ceiling_text(const Rule* r) const {
  return r->has("mhz") ? r->param("mhz", "") + " MHz" : std::to_string(timing_limit_hz() / 1'000'000) + " MHz";
}

// --- commands ---

CommandOutcome EmmcCard::command(std::uint8_t index, std::uint32_t arg, const BusConfig& bus) {
  CommandOutcome out;
  Ticks now = ctx_.clock.now();
  index &= 0x3F;
  CardLogEntry entry;
  entry.time = now;
  entry.index = index;
  entry.arg = arg;
  entry.response = "none";

  check_removal();
  // Looked up once per command and held in cmd_rules_, where execute and start_busy find them.
  // finish empties the list and writes the log entry, so every return below must go through it.
  cmd_rules_ = ctx_.faults.on_command(index, now);
  auto finish = [&](const CommandOutcome& o) {
    last_entry_ = log_.add(entry);
    have_entry_ = true;
    // Only a command that opened a data phase claims the transfer's log entry, so a CMD13 in the
    // middle of a transfer does not take over its block counts.
    if (xfer_.kind != XferKind::None && o.data != DataPhase::None) xfer_.log_index = last_entry_;
    cmd_rules_.clear();
    return o;
  };
  if (!removed_) {
    if (const Rule* r = command_fault(FaultKind::CardRemoved, cmd_rules_)) removal(r, &entry);
  }
  if (removed_) {
    entry.outcome = "removed";
    return finish(out);
  }
  if (bus.clock_hz == 0) {
    entry.outcome = "no clock";
    return finish(out);
  }
  // Covers the command bits alone, for commands that get no answer; it is replaced below once
  // there is a response.
  out.response_ticks = clocks(48, bus);
  // A lost command returns before execute, so the card state and the pending error bits stay as
  // they were.
  if (const Rule* r = command_fault(FaultKind::CmdTimeout, cmd_rules_)) {
    fired(r, "CMD" + std::to_string(index) + " lost", &entry);
    entry.outcome = "cmd-timeout";
    return finish(out);
  }
  // No command gets past this point in the inactive state, CMD0 included, so it takes a power-up
  // to leave it.
  if (state_ == CardState::Ina) {
    entry.outcome = "inactive";
    return finish(out);
  }
  if ((state_ == CardState::Idle || state_ == CardState::Ready || state_ == CardState::Ident) && index != 0 &&
      bus.clock_hz > kIdentMaxHz) {
    // Recorded once per identification, not for every poll under it.
    if (!ident_clock_noted_) ctx_.violation("emmc", index, "identification clock above 400 kHz");
    ident_clock_noted_ = true;
  }
  // Judged before execute, so a command is measured against the timing in force when it arrives.
  note_clock(bus, index);

  Reply rep = execute(index, arg, bus, entry);
  if (rep.kind == RespKind::None) return finish(out);

  // The response frame as the card drives it.
  ResponseFrame& f = out.response;
  if (rep.kind == RespKind::R2) {
    f.bits = 136;
    f.raw[0] = 0x3F;
    // The register already ends in the CRC and end bit from seal, so none is computed here. With
    // the leading byte this makes 8 + 128 = 136 bits.
    std::memcpy(&f.raw[1], rep.reg->data(), 16);
    entry.response = rep.reg == &cid_ ? "R2 CID" : "R2 CSD";
  } else {
    f.bits = 48;
    f.raw[0] = static_cast<std::uint8_t>(rep.kind == RespKind::R3 ? 0x3F : index);
    f.raw[1] = static_cast<std::uint8_t>(rep.payload >> 24);
    f.raw[2] = static_cast<std::uint8_t>(rep.payload >> 16);
    f.raw[3] = static_cast<std::uint8_t>(rep.payload >> 8);
    f.raw[4] = static_cast<std::uint8_t>(rep.payload);
    // R3 has no CRC and fills the field with ones. The others carry the CRC7 of the first five
    // bytes in bits 7:1 and the end bit in bit 0.
    f.raw[5] = rep.kind == RespKind::R3 ? 0xFF : static_cast<std::uint8_t>((crc7(f.raw.data(), 5) << 1) | 1);
    if (rep.kind == RespKind::R3) {
      entry.response = "R3 " + hex(rep.payload);
    } else {
      entry.response = std::string(rep.kind == RespKind::R1b ? "R1b " : "R1 ") + hex(rep.payload) + " " +
                       card_state_name(static_cast<CardState>((rep.payload >> 9) & 0xF));
    }
  }
  std::size_t last = f.bits == 136 ? 16 : 5;
  if (const Rule* r = command_fault(FaultKind::CmdIndex, cmd_rules_)) {
    // The device sends another index under a CRC that matches it: only the index check fails.
    f.raw[0] ^= 0x01;
    // This must come before the faults below, because recomputing the CRC would undo their bit
    // flips.
    if (f.bits == 48 && rep.kind != RespKind::R3) f.raw[5] = static_cast<std::uint8_t>((crc7(f.raw.data(), 5) << 1) | 1);
    fired(r, "response index corrupted", &entry);
  }
  if (const Rule* r = ceiling(bus)) {
    fired(r, "response above " + ceiling_text(r), &entry);
    // The ceiling flips bit 1 and the CRC fault flips bit 2, so the two cannot cancel each other
    // on one response.
    f.raw[last] ^= 0x02;
  }
  if (const Rule* r = command_fault(FaultKind::CmdCrc, cmd_rules_)) {
    f.raw[last] ^= 0x04;
    fired(r, "response CRC corrupted", &entry);
  }
  if (const Rule* r = command_fault(FaultKind::CmdEndBit, cmd_rules_)) {
    f.raw[last] &= 0xFE;
    fired(r, "response end bit 0", &entry);
  }
  // The command, a gap of 8 clocks and the response: 104 clocks for a 48-bit response and 192 for
  // R2.
  out.response_ticks = clocks(48 + 8 + f.bits, bus);
  out.data = rep.data;
  Ticks resp_end = now + out.response_ticks;
  if (rep.kind == RespKind::R1b) {
    out.busy_after = true;
    start_busy(resp_end + rep.busy, &entry);
  }
  // The first block cannot start until the access time after the response has passed. read_block
  // takes the later of this and the host's own start.
  if (xfer_.kind == XferKind::Read || xfer_.kind == XferKind::ExtCsd || xfer_.kind == XferKind::BusTestRead)
    if (rep.data != DataPhase::None) xfer_.next_ready = resp_end + kReadAccess;
  return finish(out);
}

// Combines stored errors, this command's own bits and the state the command arrived in. Callers
// change state_ only after this call, because the ready bit comes from the live state: moving to
// Prg first would report the card as not ready.
EmmcCard::Reply EmmcCard::r1_reply(CardState at, std::uint32_t this_bits, const BusConfig& /*bus*/,
                                   CardLogEntry& entry) {
  Reply r;
  r.kind = RespKind::R1;
  std::uint32_t v = pending_ | this_bits;
  v |= static_cast<std::uint32_t>(at) << r1::kCurrentStateShift;
  bool busy = ctx_.clock.now() < busy_until_ || state_ == CardState::Prg;
  if (!busy) v |= r1::kReadyForData;
  // Sent before the new rules are read below, so a rule with when=next waits for a later response
  // and not this one.
  for (auto& [id, bits] : next_bits_) {
    v |= bits;
    if (const Rule* x = rule(id)) fired(x, "R1 bits " + hex(bits) + " (next)", &entry);
  }
  next_bits_.clear();
  if (entry.index == 12) {
    for (auto& [id, bits] : cmd12_bits_) {
      v |= bits;
      if (const Rule* x = rule(id)) fired(x, "R1 bits " + hex(bits) + " (CMD12)", &entry);
    }
    cmd12_bits_.clear();
  }
  // r1-bits rules of this command: "this" ORs in now, the others wait for their response.
  std::vector<const Rule*> rules;
  for (const Rule* x : cmd_rules_)
    if (x->kind == FaultKind::R1Bits && !x->exhausted()) rules.push_back(x);
  for (const Rule* x : ctx_.faults.active({FaultKind::R1Bits}, ctx_.clock.now())) rules.push_back(x);
  const bool data_cmd = entry.index == 17 || entry.index == 18 || entry.index == 24 || entry.index == 25;
  // data_command has already set xfer_, so sector rules are matched against the first sector of
  // the command. A refused command has cleared it and matches none.
  if (data_cmd && (xfer_.kind == XferKind::Read || xfer_.kind == XferKind::Write)) {
    Direction d = xfer_.kind == XferKind::Read ? Direction::Read : Direction::Write;
    for (const Rule* x : ctx_.faults.on_sectors(xfer_.area, d, static_cast<std::uint32_t>(xfer_.first), 1,
                                                ctx_.clock.now()))
      if (x->kind == FaultKind::R1Bits) rules.push_back(x);
  }
  for (const Rule* x : rules) {
    auto bits = static_cast<std::uint32_t>(x->param_u64("bits", 0));
    std::string when = x->param("when", "this");
    if (when == "this") {
      v |= bits;
      fired(x, "R1 bits " + hex(bits), &entry);
    } else if (when == "next") {
      // A rule is queued at most once, so repeated matches before the bits are sent do not pile
      // up.
      if (std::none_of(next_bits_.begin(), next_bits_.end(), [&](auto& p) { return p.first == x->id; }))
        next_bits_.emplace_back(x->id, bits);
    } else if (std::none_of(cmd12_bits_.begin(), cmd12_bits_.end(), [&](auto& p) { return p.first == x->id; })) {
      cmd12_bits_.emplace_back(x->id, bits);
    }
  }
  pending_ = 0;  // error bits clear once sent
  r.payload = v;
  return r;
}

// The arrival state is kept in at, because the cases change state_. A reply of kind None makes
// command() return without a response frame.
EmmcCard::Reply EmmcCard::execute(std::uint8_t index, std::uint32_t arg, const BusConfig& bus, CardLogEntry& entry) {
  const CardState at = state_;
  Reply none;
  auto illegal = [&]() {
    // The command gets no response of its own; the error bit waits in pending_ for the next R1.
    pending_ |= r1::kIllegalCommand;
    entry.outcome = "illegal in " + std::string(card_state_name(at));
    return none;
  };
  auto not_addressed = [&]() {
    // A mismatch with the address in the top half of the argument is silent and, unlike an illegal
    // command, sets no error bit.
    entry.outcome = "not addressed";
    return none;
  };
  const bool addressed = (arg >> 16) == rca_;
  // A device before SPEC_VERS 4 has no EXT_CSD, no SWITCH and no bus test.
  if (opts_.spec_vers < 4 && (index == 6 || index == 8 || index == 14 || index == 19)) return illegal();
  auto in = [&](std::initializer_list<CardState> states) {
    return std::find(states.begin(), states.end(), at) != states.end();
  };

  switch (index) {
    case 0:
      if (arg == 0xFFFFFFFAu) {  // boot initiation: not modelled, and no response either way
        entry.outcome = "boot initiation ignored";
        return none;
      }
      go_idle();
      entry.outcome = "idle";
      return none;

    case 1: {
      if (at != CardState::Idle) return illegal();
      constexpr std::uint32_t kWindow = 0x00FF8080;
      std::uint32_t asked = arg & 0x00FFFF80;
      bool query = asked == 0;  // no voltage range: the host only asks for the OCR
      if (!query && (asked & kWindow) == 0) {
        state_ = CardState::Ina;
        entry.outcome = "voltage window refused: inactive";
        return none;
      }
      if (!query && cmd1_polls_ == 0) {
        // The power-up of this initialisation starts with its first CMD1 with a window.
        cmd1_busy_polls_ = opts_.cmd1_busy_polls;
        cmd1_never_ = opts_.cmd1_never_ready;
        cmd1_ready_at_ = ctx_.clock.now() + opts_.power_up_time;
        auto act = ctx_.faults.active({FaultKind::Cmd1Busy}, ctx_.clock.now());
        if (!act.empty()) {
          // The fault sets the busy by polls alone.
          std::string p = act.front()->param("polls", "0");
          cmd1_never_ = p == "never";
          cmd1_busy_polls_ = static_cast<unsigned>(act.front()->param_u64("polls", 0));
          cmd1_ready_at_ = 0;
          fired(act.front(), "power-up busy " + p, &entry);
        }
      }
      if (!query) ++cmd1_polls_;
      // Polls and time must both be satisfied. With cmd1_busy_polls_ = 2 the third poll with a
      // voltage window is the first that can be ready, and only once cmd1_ready_at_ has passed.
      bool ready = !query && !cmd1_never_ && cmd1_polls_ > cmd1_busy_polls_ && ctx_.clock.now() >= cmd1_ready_at_;
      Reply r;
      r.kind = RespKind::R3;
      // Bit 30 announces sector addressing and bit 31 the end of power-up: a ready
      // sector-addressed device answers 0xC0FF8080.
      r.payload = kWindow | (sector_mode() ? 0x40000000u : 0u) | (ready ? 0x80000000u : 0u);
      if (ready) state_ = CardState::Ready;
      entry.outcome = ready ? "ready" : "busy";
      return r;
    }

    case 2:
      if (at != CardState::Ready) return illegal();
      state_ = CardState::Ident;
      {
        Reply r;
        r.kind = RespKind::R2;
        r.reg = &cid_;
        return r;
      }

    case 3: {
      if (at != CardState::Ident) return illegal();
      // Built before the new address and state are stored, so the response still reports ident.
      Reply r = r1_reply(at, 0, bus, entry);
      rca_ = static_cast<std::uint16_t>(arg >> 16);
      if (rca_ == 0) ctx_.violation("emmc", 3, "CMD3 assigned the reserved address 0");
      state_ = CardState::Stby;
      return r;
    }

    case 7:
      if (in({CardState::Stby})) {
        // Selection from stand-by: R1, no busy (only a selection into programming has one).
        if (!addressed) return not_addressed();
        Reply r = r1_reply(at, 0, bus, entry);
        state_ = CardState::Tran;
        return r;
      }
      if (in({CardState::Dis})) {
        if (!addressed) return not_addressed();
        Reply r = r1_reply(at, 0, bus, entry);
        r.kind = RespKind::R1b;
        state_ = CardState::Prg;
        // Programming went on while the card was deselected; what is left of it becomes the busy
        // of this response.
        r.busy = busy_until_ > ctx_.clock.now() ? busy_until_ - ctx_.clock.now() : 0;
        return r;
      }
      // A card that is programming goes to Dis with its busy event still running, and end_of_busy
      // then moves it to Stby. From Tran or Data it goes to Stby at once and an open transfer is
      // dropped.
      if (in({CardState::Tran, CardState::Data, CardState::Prg})) {
        if (addressed) return illegal();
        // Another address (or 0) deselects this card; it does not answer.
        state_ = at == CardState::Prg ? CardState::Dis : CardState::Stby;
        xfer_ = Transfer{};
        entry.outcome = "deselected";
        return none;
      }
      return illegal();

    case 9:
    case 10:
      if (at != CardState::Stby) return illegal();
      if (!addressed) return not_addressed();
      {
        Reply r;
        r.kind = RespKind::R2;
        r.reg = index == 9 ? &csd_ : &cid_;
        return r;
      }

    case 12: {
      if (at == CardState::Data) {
        Reply r = r1_reply(at, 0, bus, entry);
        r.kind = RespKind::R1b;
        state_ = CardState::Tran;
        if (xfer_.kind == XferKind::Read) entry.outcome = "stopped after " + std::to_string(xfer_.blocks) + " blocks";
        xfer_ = Transfer{};
        return r;
      }
      if (at == CardState::Rcv) {
        Reply r = r1_reply(at, 0, bus, entry);
        r.kind = RespKind::R1b;
        state_ = CardState::Prg;
        Ticks now = ctx_.clock.now();
        // An endless busy is replaced by the present time, because the sums below would overflow.
        // held_until_ still keeps DAT0 low in that case.
        Ticks from = std::max(busy_until_ == kNever ? now : busy_until_, now + clocks(48 + 8 + 48, bus));
        // Busy is counted from the end of the response. If the last block needs 100 ticks beyond
        // that point, the result is 100 + kWriteBusy.
        r.busy = from - (now + clocks(48 + 8 + 48, bus)) + kWriteBusy;
        entry.outcome = "stopped after " + std::to_string(xfer_.blocks) + " blocks";
        xfer_ = Transfer{};
        return r;
      }
      return illegal();
    }

    case 13:
      if (!in({CardState::Stby, CardState::Tran, CardState::Data, CardState::Rcv, CardState::Prg, CardState::Dis,
               CardState::Btst}))
        return illegal();
      if (!addressed) return not_addressed();
      return r1_reply(at, 0, bus, entry);

    case 14: {
      if (at != CardState::Btst) return illegal();
      Reply r = r1_reply(at, 0, bus, entry);
      xfer_ = Transfer{};
      xfer_.kind = XferKind::BusTestRead;
      xfer_.rules = ids(cmd_rules_);
      r.data = DataPhase::BusTestRead;
      // The card is back in Tran before the pattern has been read, so read_block has to accept
      // this transfer kind outside Data. The lines sampled after CMD19 are kept for it.
      state_ = CardState::Tran;
      return r;
    }

    case 15:
      if (!in({CardState::Stby, CardState::Tran, CardState::Data, CardState::Rcv, CardState::Prg, CardState::Dis,
               CardState::Btst}))
        return illegal();
      if (!addressed) return not_addressed();
      state_ = CardState::Ina;
      entry.outcome = "inactive";
      return none;

    case 16:
      if (at != CardState::Tran) return illegal();
      if (arg != kSectorSize) entry.outcome = "block length refused";
      return r1_reply(at, arg == kSectorSize ? 0 : r1::kBlockLenError, bus, entry);

    case 19: {
      if (at != CardState::Tran) return illegal();
      Reply r = r1_reply(at, 0, bus, entry);
      xfer_ = Transfer{};
      xfer_.kind = XferKind::BusTestWrite;
      // Kept apart from xfer_.rules because CMD14 starts a new transfer, and its block also
      // honours faults aimed at CMD19.
      bus_test_rules_ = ids(cmd_rules_);
      xfer_.rules = bus_test_rules_;
      // This is what CMD14 finds if no block follows: inverted ones, that is zeros, over a default
      // length of one sector.
      bus_test_lines_.fill(0xFF);
      bus_test_len_ = 0;
      r.data = DataPhase::BusTestWrite;
      state_ = CardState::Btst;
      return r;
    }

    case 6:
      if (at != CardState::Tran) return illegal();
      return switch_command(arg, bus, entry);

    case 8: {
      if (at != CardState::Tran) return illegal();
      Reply r = r1_reply(at, 0, bus, entry);
      xfer_ = Transfer{};
      xfer_.kind = XferKind::ExtCsd;
      xfer_.rules = ids(cmd_rules_);
      r.data = DataPhase::Read;
      state_ = CardState::Data;
      return r;
    }

    case 17:
    case 18:
    case 24:
    case 25:
      if (at != CardState::Tran) return illegal();
      return data_command(index, arg, bus, entry);

    default:
      return illegal();
  }
}

// Checks a read or write and opens its transfer. Each error is tested only if none came before, so
// the response carries one reason. xfer_ is set before r1_reply, which reads it to match sector
// faults.
EmmcCard::Reply EmmcCard::data_command(std::uint8_t index, std::uint32_t arg, const BusConfig& bus,
                                       CardLogEntry& entry) {
  const bool write = index == 24 || index == 25;
  const Area area = access_area();
  std::uint64_t sector = arg;
  std::uint32_t errors = 0;
  entry.area = area_name(area);
  entry.direction = write ? "write" : "read";
  if (!sector_mode()) {
    if (arg % kSectorSize) errors |= r1::kAddressMisalign;
    // Byte address 0x400 becomes sector 2, while 0x401 is misaligned and refused. In sector mode
    // the argument is the sector itself.
    sector = arg / kSectorSize;
  }
  entry.sector = sector;
  // Only the first sector is checked here. A multiple-block transfer that runs off the end is
  // caught block by block in read_block and write_block.
  if (!errors && sector >= storage_.sectors(area)) errors |= r1::kOutOfRange;
  if (!errors && write && boot_write_protected(area)) errors |= r1::kWpViolation;
  Transfer t;
  t.kind = write ? XferKind::Write : XferKind::Read;
  t.multi = index == 18 || index == 25;
  t.area = area;
  t.first = t.next = sector;
  t.rules = ids(cmd_rules_);
  if (errors) {
    // The command is refused in its own response; no data phase opens.
    xfer_ = Transfer{};
    entry.outcome = errors & r1::kOutOfRange ? "out of range"
                    : errors & r1::kAddressMisalign ? "address misaligned"
                                                    : "write protected";
    return r1_reply(CardState::Tran, errors, bus, entry);
  }
  xfer_ = t;
  Reply r = r1_reply(CardState::Tran, 0, bus, entry);
  r.data = write ? DataPhase::Write : DataPhase::Read;
  state_ = write ? CardState::Rcv : CardState::Data;
  return r;
}

// Validates the write, answers and sets up the busy; the byte itself changes later, in
// apply_switch. Argument 0x03B70200 splits into mode 3, index 183, value 2 and command set 0.
EmmcCard::Reply EmmcCard::switch_command(std::uint32_t arg, const BusConfig& bus, CardLogEntry& entry) {
  namespace x = ext_csd;
  const unsigned mode = (arg >> 24) & 3;
  const unsigned index = (arg >> 16) & 0xFF;
  const auto value = static_cast<std::uint8_t>(arg >> 8);
  const unsigned cmd_set = arg & 7;

  enum class Access { RO, RW, RW_E, RW_EP, W_EP, BootWp, PartConfig };
  auto access = [&](unsigned i) {
    switch (i) {
      case x::kHpiMgmt: case x::kEraseGroupDef: case x::kHsTiming: case x::kPowerClass: case x::kCmdSet:
        return Access::RW_EP;
      case x::kBkopsEn: return Access::RW;
      case x::kBootWp: return Access::BootWp;
      case x::kBootBusConditions: return Access::RW_E;
      case x::kPartitionConfig: return Access::PartConfig;
      case x::kBusWidth: return Access::W_EP;
      default: return Access::RO;
    }
  };

  bool ok = true;
  // EXT_CSD shows the width byte as 0, so its present value comes from bus_width_value_. index is
  // at most 255, inside the 512-byte register.
  std::uint8_t old = index == x::kBusWidth ? bus_width_value_ : ext_[index];
  std::uint8_t now_v = old;
  std::string why;
  if (mode == 0) {
    // Command set change: only the standard set exists.
    ok = cmd_set == 0;
    if (!ok) why = "command set " + std::to_string(cmd_set);
  } else {
    // Mode 1 sets bits, mode 2 clears them and mode 3 replaces the byte. With old 0x48 and value
    // 0x01 they give 0x49, 0x48 and 0x01. The checks below judge this result, not the value sent.
    now_v = mode == 1 ? static_cast<std::uint8_t>(old | value)
          : mode == 2 ? static_cast<std::uint8_t>(old & ~value)
                      : value;
    switch (access(index)) {
      case Access::RO:
        ok = false;
        why = "read-only byte";
        break;
      case Access::RW_EP:
        if (index == x::kHsTiming) ok = now_v <= 1;  // DEVICE_TYPE offers legacy and HS only
        else if (index == x::kCmdSet) ok = now_v == 0;
        else if (index == x::kPowerClass) ok = now_v <= 0x0F;
        else ok = now_v <= 1;
        if (!ok) why = "value beyond the device's support";
        break;
      case Access::RW:
        ok = now_v <= 1;
        break;
      case Access::RW_E:  // BOOT_BUS_CONDITIONS
        // Bits 4:3 and bits 1:0 must not be 3, and bits 7:5 must be 0: 0x0A passes and 0x18 is
        // refused.
        ok = ((now_v >> 3) & 3) != 3 && (now_v & 3) != 3 && (now_v & 0xE0) == 0;
        if (!ok) why = "reserved boot mode or width";
        break;
      case Access::W_EP:  // BUS_WIDTH
        ok = now_v <= 2;
        if (!ok) why = "bus width not offered";
        break;
      case Access::PartConfig: {
        unsigned acc = now_v & 7, en = (now_v >> 3) & 7;
        bool boot = storage_.geometry().boot_size_mult > 0;
        // 0x48 splits into access 0 and enable 1 and passes; 0x4B asks for access 3 and is
        // refused.
        ok = (acc == 0 || ((acc == 1 || acc == 2) && boot)) && (en == 0 || en == 1 || en == 2 || en == 7);
        if (!ok) why = "absent partition or enable value";
        break;
      }
      case Access::BootWp: {
        // Protection bits can only be set; an enable is refused once its disable is set.
        now_v = static_cast<std::uint8_t>(old | now_v);
        // The enable is tested in the merged result and the disable in the old byte. With old
        // 0x40, writing 0x01 gives 0x41 and is refused, because bit 6 was already set.
        if (((now_v & 0x01) && (old & 0x40)) || ((now_v & 0x04) && (old & 0x10))) {
          ok = false;
          why = "protection disabled";
        }
        break;
      }
    }
  }
  if (ok && mode != 0) {
    if (const Rule* r = command_fault(FaultKind::Cmd6Rejected, cmd_rules_)) {
      // A rule may name an index, a value, both or neither. The value is compared with the one in
      // the argument, not with the result of a set or clear mode.
      bool match = (!r->has("index") || r->param_u64("index", 0) == index) &&
                   (!r->has("value") || r->param_u64("value", 0) == value);
      if (match) {
        ok = false;
        why = "rejected by fault";
        fired(r, "CMD6 [" + std::to_string(index) + "] rejected", &entry);
      }
    }
    if (ok && index == x::kHsTiming && (now_v & 0x0F) != 0) {
      if (const Rule* r = command_fault(FaultKind::HsFail, cmd_rules_)) {
        ok = false;
        why = "high speed refused by fault";
        fired(r, "HS_TIMING refused", &entry);
      }
    }
  }

  CardLogEntry w;
  w.type = CardLogEntry::Type::ExtCsdWrite;
  w.time = ctx_.clock.now();
  w.ext_index = index;
  w.old_value = old;
  w.new_value = ok ? now_v : old;
  w.accepted = ok;
  if (mode == 0) w.ext_index = x::kCmdSet;

  // Must come before the error bit and the move to Prg below: the first would leak into this
  // response and the second would clear its ready bit.
  Reply r = r1_reply(CardState::Tran, 0, bus, entry);
  r.kind = RespKind::R1b;
  r.busy = (index == x::kPartitionConfig || index == x::kBootBusConditions) && mode != 0 ? kPartitionSwitchBusy
                                                                                     : kSwitchBusy;
  // A refused switch is busy as well. end_of_busy then returns the card to Tran and, with no
  // switch pending, changes no byte.
  state_ = CardState::Prg;
  if (ok) {
    if (mode != 0) {
      switch_.active = true;
      switch_.index = index;
      switch_.value = now_v;
    }
    entry.outcome = "switch [" + std::to_string(index) + "] " + std::to_string(old) + " -> " + std::to_string(now_v);
  } else {
    pending_ |= r1::kSwitchError;  // shown in the next response, the byte unchanged
    entry.outcome = "switch error: " + why;
  }
  log_.add(w);
  return r;
}

// Runs at the end of busy, so the old bus width and timing stay in force until then.
void EmmcCard::apply_switch() {
  namespace x = ext_csd;
  switch_.active = false;
  unsigned i = switch_.index;
  std::uint8_t v = switch_.value;
  if (i == x::kBusWidth) bus_width_value_ = v;
  else ext_[i] = v;
  // Retained bytes go to the device record as the busy ends.
  if (i == x::kPartitionConfig) storage_.set_retained(i, static_cast<std::uint8_t>(v & 0xF8));
  else if (i == x::kBootWp) storage_.set_retained(i, static_cast<std::uint8_t>(v & 0x1C));
  else if (i == x::kBootBusConditions || i == x::kBkopsEn) storage_.set_retained(i, v);
}

// --- data ---

ReadBlock EmmcCard::read_block(const BusConfig& bus_in, Ticks start) {
  const BusConfig bus = driven(bus_in);
  ReadBlock b;
  check_removal();
  const bool is_read = xfer_.kind == XferKind::Read || xfer_.kind == XferKind::ExtCsd ||
                       xfer_.kind == XferKind::BusTestRead;
  if (removed_ || !is_read || (state_ != CardState::Data && xfer_.kind != XferKind::BusTestRead)) {
    return b;  // nothing on the DAT lines
  }
  Ticks t0 = std::max(start, xfer_.next_ready);
  CardLogEntry* entry = xfer_.log_index < log_.entries().size() ? &log_.at(xfer_.log_index) : nullptr;
  const unsigned card_w = bus_width();
  std::vector<std::uint8_t> payload;
  bool crc_ok = true;
  unsigned drive_w = card_w;

  if (xfer_.kind == XferKind::BusTestRead) {
    // Per line, the first two bits received, inverted, then zeros.
    std::size_t n = bus_test_len_ ? bus_test_len_ : kSectorSize;
    std::vector<std::uint8_t> clk(n * 8 / bus.width, 0);
    for (unsigned c = 0; c < 2 && c < clk.size(); ++c) {
      std::uint8_t v = 0;
      // Each line is inverted on its own. On four lines the host's byte 0x5A arrives as 5 then A,
      // the card answers A then 5, and the host reads 0xA5.
      for (unsigned l = 0; l < 8; ++l) v = static_cast<std::uint8_t>(v | ((((bus_test_lines_[l] >> c) & 1) ^ 1) << l));
      clk[c] = v;
    }
    // A bus-test failure may be aimed at either command of the pair. A wrong pattern is one
    // byte of the block (byte=N, default 0) arriving with every bit inverted: at 8 bits one
    // clock of every line, at 4 bits two clocks of lines 0-3, at 1 bit eight clocks of line 0.
    std::optional<std::size_t> inverted;
    auto act = [&](const Rule* r) {
      if (r->has("width") && r->param_u64("width", 0) != bus.width) return false;
      if (r->param("mode", "pattern") == "crc") {
        crc_ok = false;
      } else {
        const std::size_t at = r->param_u64("byte", 0);
        if (at >= n) return false;  // beyond the block: nothing to invert, the rule stays armed
        inverted = at;
      }
      fired(r, "bus test at " + std::to_string(bus.width) + " bits", entry);
      return true;
    };
    // The rules of CMD19 come before those of CMD14, and the first that acts ends the search, so
    // at most one bus-test rule spoils the block.
    std::vector<int> pair = bus_test_rules_;
    pair.insert(pair.end(), xfer_.rules.begin(), xfer_.rules.end());
    bool acted = false;
    for (int id : pair) {
      const Rule* r = rule(id);
      if (!r || r->kind != FaultKind::BusTestFail || r->exhausted()) continue;
      if ((acted = act(r))) break;
    }
    if (!acted) {
      for (const Rule* r : ctx_.faults.active({FaultKind::BusTestFail}, ctx_.clock.now())) {
        if ((acted = act(r))) break;
      }
    }
    std::uint8_t corrupt = 0;
    for (const Rule* r : block_faults({FaultKind::DataCrc, FaultKind::DataTimeout, FaultKind::ReadCorrupt},
                                      Direction::Read, 0, false)) {
      if (r->exhausted()) continue;
      fired(r, std::string(fault_kind_name(r->kind)) + " on the bus test block", entry);
      if (r->kind == FaultKind::DataTimeout) {
        xfer_ = Transfer{};
        return b;  // nothing on the DAT lines
      }
      if (r->kind == FaultKind::DataCrc) crc_ok = false;
      else corrupt = static_cast<std::uint8_t>(r->param_u64("xor", 0xFF));
    }
    // Asked only while the CRC is still good, so the ceiling fault is not reported for a block
    // that already fails.
    if (crc_ok)
      if (const Rule* r = ceiling(bus)) {
        crc_ok = false;
        fired(r, "data above " + ceiling_text(r), entry);
      }
    b.present = true;
    b.data = from_lines(clk, bus.width, n);
    if (inverted) b.data[*inverted] = static_cast<std::uint8_t>(~b.data[*inverted]);
    if (!b.data.empty()) b.data[0] ^= corrupt;
    b.crc_ok = crc_ok;
    b.ready_at = t0 + clocks(n * 8 / bus.width + 18, bus);
    xfer_ = Transfer{};
    ctx_.clock.note_activity(Activity::Transfer, t0, b.ready_at);
    return b;
  }

  std::uint64_t lba = xfer_.next;
  if (xfer_.kind == XferKind::ExtCsd) {
    auto e = ext_csd();
    payload.assign(e.begin(), e.end());
  } else {
    // data_command has checked the first sector, so this concerns later blocks of a run. The
    // transfer stays open in Data, and the host has to end it with CMD12.
    if (lba >= storage_.sectors(xfer_.area)) {
      // A run past the end of the area stops there; CMD12 reports it.
      pending_ |= r1::kOutOfRange;
      if (entry) entry->outcome = "out of range after " + std::to_string(xfer_.blocks) + " blocks";
      return b;
    }
    payload.resize(kSectorSize);
    storage_.read(xfer_.area, lba, payload.data());
  }

  const bool media = xfer_.kind == XferKind::Read;
  auto faults = block_faults({FaultKind::DataCrc, FaultKind::DataTimeout, FaultKind::ReadCorrupt}, Direction::Read,
                             lba, media);
  bool timeout = false;
  for (const Rule* r : faults) {
    if (r->exhausted()) continue;
    // A command rule without a block parameter is reported once per transfer, on the first block
    // it hits; acted remembers its id.
    bool counted_per_transfer = r->trigger.type == Trigger::Type::Command && !r->has("block");
    if (counted_per_transfer && xfer_.acted.count(r->id)) {
      // already counted for this transfer; keep acting on every block
    } else {
      fired(r, std::string(fault_kind_name(r->kind)) + " on block " + std::to_string(xfer_.blocks + 1), entry);
      if (counted_per_transfer) xfer_.acted.insert(r->id);
    }
    // A timeout is only noted here, so that the block is still counted below. Corruption flips
    // bits of the first byte and leaves the CRC good, so the host gets wrong data without a CRC
    // error.
    if (r->kind == FaultKind::DataTimeout) timeout = true;
    else if (r->kind == FaultKind::DataCrc) crc_ok = false;
    else if (r->kind == FaultKind::ReadCorrupt) payload[0] ^= static_cast<std::uint8_t>(r->param_u64("xor", 0xFF));
  }

  // Width and timing agreement.
  if (bus.width != card_w) crc_ok = false;
  if (crc_ok)
    if (const Rule* r = ceiling(bus)) {
      crc_ok = false;
      fired(r, "data above " + ceiling_text(r), entry);
    }

  // Advanced before a timeout or CRC failure is returned, so a failed block of a multiple-block
  // read is passed over and not sent again.
  xfer_.blocks++;
  xfer_.next++;
  if (entry) {
    entry->count = xfer_.blocks;
    if (!crc_ok && entry->outcome == "ok") entry->outcome = bus.width != card_w ? "width mismatch" : "data crc";
  }
  bool single = !xfer_.multi;
  // With this option a multiple-block read that reaches the last sector leaves the error bit for
  // the next R1, although it asked for nothing beyond the area.
  if (media && xfer_.multi && opts_.out_of_range_after_last_read && xfer_.next == storage_.sectors(xfer_.area))
    pending_ |= r1::kOutOfRange;
  if (timeout) {
    if (entry) entry->outcome = "data timeout";
    // A single read closes itself after a timeout; a multiple-block read stays in Data until
    // CMD12.
    if (single) {
      state_ = CardState::Tran;
      xfer_ = Transfer{};
    }
    return b;
  }
  b.present = true;
  // At unequal widths the host samples what the card drives. A card on one line starts byte 0x80
  // with 0xFF, then 0xFE, and a host on four lines reads those two clocks as the byte 0xFE.
  b.data = bus.width == card_w ? std::move(payload) : from_lines(to_lines(payload, drive_w), bus.width, payload.size());
  b.crc_ok = crc_ok;
  // The 18 extra clocks are the start bit, 16 CRC bits and the end bit on each line: a sector on
  // four lines takes 1024 + 18 = 1042 clocks.
  b.ready_at = t0 + clocks(kSectorSize * 8 / bus.width + 18, bus);
  xfer_.next_ready = b.ready_at;
  ctx_.clock.note_activity(Activity::Transfer, t0, b.ready_at);
  if (single) {
    state_ = CardState::Tran;
    xfer_ = Transfer{};
  }
  return b;
}

// Receives one block that ends at time at. Removal, bus test, receiving state and range are
// checked before faults are collected, and a power cut is handled before a timeout or CRC failure.
// Only a block that passes them all enters normal programming at the end.
WriteAck EmmcCard::write_block(const std::vector<std::uint8_t>& data, const BusConfig& bus_in, Ticks at) {
  const BusConfig bus = driven(bus_in);
  WriteAck a;
  a.busy_until = at;
  check_removal();
  if (removed_) {
    a.token = false;
    return a;
  }
  CardLogEntry* entry = xfer_.log_index < log_.entries().size() ? &log_.at(xfer_.log_index) : nullptr;

  if (xfer_.kind == XferKind::BusTestWrite && state_ == CardState::Btst) {
    // The card samples every line; lines the host does not drive read high. It sends no CRC
    // status token after this block.
    a.token = false;
    auto clk = to_lines(data, bus.width);
    for (const Rule* r : block_faults({FaultKind::DataCrc}, Direction::Write, 0, false)) {
      if (r->exhausted()) continue;
      // A line error: the first bit of every line arrives inverted.
      fired(r, "data-crc on the bus test block", entry);
      if (!clk.empty()) clk[0] ^= 0xFF;
      break;
    }
    for (unsigned l = 0; l < 8; ++l) {
      std::uint8_t bits = 0;
      for (unsigned c = 0; c < 2; ++c) {
        std::uint8_t v = c < clk.size() ? clk[c] : 0xFF;
        // The first clock goes to bit 0 and the second to bit 1, the layout that read_block
        // inverts. A block too short for two clocks reads as undriven ones.
        bits = static_cast<std::uint8_t>(bits | (((v >> l) & 1) << c));
      }
      bus_test_lines_[l] = bits;
    }
    bus_test_len_ = std::min<std::size_t>(data.size(), kSectorSize);
    // Closes the transfer but leaves the state at Btst, so a second block is ignored and CMD14 can
    // follow.
    xfer_.kind = XferKind::None;
    ctx_.clock.note_activity(Activity::Transfer, at - std::min(at, clocks(data.size() * 8 / bus.width + 18, bus)), at);
    return a;
  }
  // failed stays set for the rest of a multiple-block write, so blocks sent after an error get no
  // status until CMD12 ends the transfer.
  if (xfer_.kind != XferKind::Write || state_ != CardState::Rcv || xfer_.failed) {
    a.token = false;  // the card is not receiving: no CRC status
    return a;
  }
  // std::min keeps the start from falling below time 0 when the block lasts longer than the time
  // elapsed.
  ctx_.clock.note_activity(Activity::Transfer, at - std::min(at, clocks(kSectorSize * 8 / bus.width + 18, bus)), at);
  const std::uint64_t lba = xfer_.next;
  if (lba >= storage_.sectors(xfer_.area)) {
    pending_ |= r1::kOutOfRange;
    xfer_.failed = true;
    a.token = false;
    if (entry) entry->outcome = "out of range after " + std::to_string(xfer_.blocks) + " blocks";
    return a;
  }

  // A block of the wrong size, or one sent at a width the card is not set to, is treated as a CRC
  // error.
  bool crc_ok = data.size() == kSectorSize && bus.width == bus_width();
  if (crc_ok)
    if (const Rule* r = ceiling(bus)) {
      crc_ok = false;
      fired(r, "data above " + ceiling_text(r), entry);
    }

  std::vector<const Rule*> faults = block_faults(
      {FaultKind::DataCrc, FaultKind::DataTimeout, FaultKind::WriteDropped, FaultKind::WriteTorn, FaultKind::PowerCut,
       FaultKind::BusyHeld, FaultKind::CardRemoved},
      Direction::Write, lba, true);
  for (const Rule* r : ctx_.faults.on_write_block(ctx_.clock.now())) faults.push_back(r);

  bool timeout = false, dropped = false, cut = false, torn = false, board_off = false;
  std::size_t keep = kSectorSize;
  const Rule* held = nullptr;
  for (const Rule* r : faults) {
    if (r->exhausted()) continue;
    if (r->kind == FaultKind::BusyHeld) {
      // Kept for start_busy, which reports it. If the block is rejected before that, this rule is
      // not fired for it.
      if (!held) held = r;
      continue;
    }
    if (r->kind == FaultKind::CardRemoved) {
      // Tagged before removal adds its own log entry; passing null below keeps the tag from being
      // added twice.
      if (entry) entry->faults.push_back(fault_kind_name(r->kind));
      removal(r, nullptr);
      a.token = false;
      return a;
    }
    bool per_transfer = r->trigger.type == Trigger::Type::Command && !r->has("block");
    if (!(per_transfer && xfer_.acted.count(r->id))) {
      fired(r, std::string(fault_kind_name(r->kind)) + " on block " + std::to_string(xfer_.blocks + 1), entry);
      if (per_transfer) xfer_.acted.insert(r->id);
    }
    switch (r->kind) {
      case FaultKind::DataCrc: crc_ok = false; break;
      case FaultKind::DataTimeout: timeout = true; break;
      case FaultKind::WriteDropped: dropped = true; break;
      case FaultKind::WriteTorn:
        torn = true;
        // The smallest count wins if several rules tear the block, and keep starts at one sector,
        // so the copy cannot run past it.
        keep = std::min<std::size_t>(keep, r->param_u64("bytes", 256));
        break;
      case FaultKind::PowerCut:
        cut = true;
        board_off = r->param("scope", "device") == "board";
        torn = r->param("mode", "atomic") == "torn";
        keep = torn ? kSectorSize / 2 : 0;
        break;
      default: break;
    }
  }

  if (cut) {
    // Power fails while this block is programmed: earlier blocks have landed, this one lands
    // whole (never), or in part (torn); the device powers up again.
    if (torn && data.size() == kSectorSize) {
      // With keep = 256, bytes 0 to 255 are new and the rest stay old. The sector is written
      // directly, not scheduled, because lose_power cancels scheduled landings and then commits
      // storage.
      std::vector<std::uint8_t> mix(kSectorSize);
      storage_.read(xfer_.area, lba, mix.data());
      std::memcpy(mix.data(), data.data(), keep);
      storage_.write(xfer_.area, lba, mix.data());
    }
    // Filled in before lose_power, which adds log entries and clears the transfer that this entry
    // belongs to.
    if (entry) entry->outcome = std::string("power cut at block ") + std::to_string(xfer_.blocks + 1);
    const Area cut_area = xfer_.area;  // the power-up below returns the transfer state to the user area
    lose_power(torn ? "power-cut torn" : "power-cut atomic");
    // The whole board loses power: the run ends here, with the media as the cut left it.
    if (board_off)
      ctx_.halt("power cut: the board lost power programming " + std::string(area_name(cut_area)) + " sector " +
                std::to_string(lba));
    a.token = false;
    return a;
  }
  // A timeout sends no status, while the CRC failure below sends a negative one; neither stores
  // the block. A single write then returns to Tran, and a multiple-block write waits in Rcv for
  // CMD12.
  if (timeout) {
    xfer_.failed = true;
    a.token = false;
    if (entry) entry->outcome = "data timeout";
    if (!xfer_.multi) state_ = CardState::Tran;
    return a;
  }
  if (!crc_ok) {
    // Negative CRC status: the block is discarded and the rest of the transfer ignored.
    xfer_.failed = true;
    a.crc_status_ok = false;
    if (entry && entry->outcome == "ok") entry->outcome = bus.width != bus_width() ? "width mismatch" : "data crc";
    if (!xfer_.multi) state_ = CardState::Tran;
    return a;
  }

  // A single block pays the final write busy here. For a multiple-block write CMD12 adds it once,
  // so it is left out of each block.
  Ticks done = at + kBlockProgram + (xfer_.multi ? 0 : kWriteBusy);
  // A dropped write still goes through busy and a good status; only the landing is left out, so
  // the host can notice it only by reading back.
  if (!dropped) {
    std::array<std::uint8_t, kSectorSize> block;
    if (torn) storage_.read(xfer_.area, lba, block.data());
    // Without a tear the whole array is overwritten, so it needs no initial value; with one, the
    // bytes after keep come from the read above.
    std::memcpy(block.data(), data.data(), torn ? keep : kSectorSize);
    Area area = xfer_.area;
    // Finished events are pruned once the list passes 64, so a long run of writes does not keep
    // growing it. Pending ones must stay, because power_up and the destructor cancel by this list.
    if (landings_.size() > 64)
      landings_.erase(std::remove_if(landings_.begin(), landings_.end(),
                                     [this](Clock::EventId id) { return !ctx_.clock.pending(id); }),
                      landings_.end());
    // Area, sector and data are captured by value, because xfer_ and the caller's buffer may have
    // changed by the time programming ends.
    landings_.push_back(ctx_.clock.schedule_at(done, [this, area, lba, block = std::move(block)] {
      storage_.write(area, lba, block.data());
    }));
  }
  xfer_.blocks++;
  xfer_.next++;
  if (entry) entry->count = xfer_.blocks;
  if (!xfer_.multi) {
    // end_of_busy finds Prg and returns the card to Tran. A multiple-block write stays in Rcv
    // instead, ready for its next block.
    state_ = CardState::Prg;
    xfer_.kind = XferKind::None;
  }
  start_busy(done, entry, held, false);
  // Read back from the card and not taken from done, because a held-busy fault may have moved the
  // end.
  a.busy_until = busy_until();
  return a;
}

}  // namespace vboard
