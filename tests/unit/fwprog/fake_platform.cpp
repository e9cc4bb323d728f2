/*
 * Replaces the card, SD host, clock, pin and UART calls with an in-memory device, so code that
 * drives them can run in a test and be checked afterwards. Non-empty card transfers go through
 * do_write or do_read to admit, which logs the attempt and decides whether it fails before any
 * bytes move to or from the Store of the selected area. Bring-up calls append text to a call list,
 * in order. Everything shares one global device that reset replaces, so a test calls reset first
 * and installs its failure rules after it.
 */
#include "fake_platform.h"

#include <algorithm>
#include <cstring>

#include "KestEMMC_Def.h"
#include "KestMEMFWPROG.h"
#include "KestNonOS_EMMC.h"
#include "KestNonOS_UART.h"
#include "KestRTSL_Cache.h"
#include "KestRTSL_FIO.h"
#include "KestRTSL_GPIO.h"
#include "KestRTSL_I2S.h"
#include "KestRTSL_PLL.h"
#include "KestRTSL_SD.h"
#include "kest_console_capture.h"

// The result area: 64 KiB, as on the chip.
constexpr std::size_t kResultAreaSize = 65536;
extern "C" {
std::uint8_t __memfwprog_result[kResultAreaSize];
}

namespace fake {

// Splits the range at chunk boundaries and allocates a chunk on its first write. Two bytes
// starting at kChunk - 1 take two passes: one byte at the end of chunk 0, then one at offset 0 of
// chunk 1.
void Store::write(std::uint64_t byte, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const std::uint64_t key = byte / kChunk;
    const std::size_t off = static_cast<std::size_t>(byte % kChunk);
    const std::size_t n = std::min(len, kChunk - off);
    auto& chunk = chunks_[key];
    if (!chunk) {
      chunk.reset(new std::uint8_t[kChunk]);
      // A new chunk gets the fill first, so the bytes around a partial write still read as if they
      // had never been written.
      std::memset(chunk.get(), fill, kChunk);
    }
    std::memcpy(chunk.get() + off, data, n);
    byte += n;
    data += n;
    len -= n;
  }
}

void Store::read(std::uint64_t byte, std::uint8_t* data, std::size_t len) const {
  while (len > 0) {
    const std::uint64_t key = byte / kChunk;
    const std::size_t off = static_cast<std::size_t>(byte % kChunk);
    const std::size_t n = std::min(len, kChunk - off);
    const auto it = chunks_.find(key);
    if (it == chunks_.end()) {
      // Reading allocates nothing; an absent chunk reads as the current fill value.
      std::memset(data, fill, n);
    } else {
      std::memcpy(data, it->second.get() + off, n);
    }
    byte += n;
    data += n;
    len -= n;
  }
}

std::vector<std::uint8_t> Store::bytes(std::uint64_t byte, std::size_t len) const {
  std::vector<std::uint8_t> out(len);
  read(byte, out.data(), len);
  return out;
}

std::vector<Op> Device::ops(OpKind kind) const {
  std::vector<Op> out;
  for (const Op& op : log) {
    if (op.kind == kind) {
      out.push_back(op);
    }
  }
  return out;
}

namespace {

Device* g_device = nullptr;
std::vector<Call> g_calls;
KEST_SD_HOST g_host;

// The captured console length is stored with the call, which places it relative to the printed
// text.
void note(const std::string& what) { g_calls.push_back({what, console_capture().size()}); }

// One logged transfer; false when the fake fails it.
bool begin_op(Op& op) {
  Device& d = device();
  op.area = d.selected;
  op.console_at = console_capture().size();
  // The rule sees the area and console position already set, but runs before the operation joins
  // the log. Failed attempts are logged too.
  const bool failed = d.fail && d.fail(op);
  op.result = failed ? -1 : 0;
  d.log.push_back(op);
  return !failed;
}

// A range may end exactly at the capacity: with 1024000 bytes, 512 bytes at sector 1999 fit and at
// sector 2000 do not. Negative sectors are rejected before the cast, which would turn them into
// huge offsets.
bool in_device(std::int64_t first_sector, std::uint64_t bytes) {
  if (first_sector < 0) {
    return false;
  }
  return static_cast<std::uint64_t>(first_sector) * 512 + bytes <= device().capacity;
}

// Logs a transfer of bytes at sector; false when it fails: by the device's rule, for a length
// of 0, or for a range outside the device.
bool admit(OpKind kind, std::int64_t sector, std::int64_t len, std::uint64_t bytes) {
  Op op{kind, Area::User, sector, len};
  if (!begin_op(op)) {
    return false;
  }
  if (bytes == 0 || !in_device(sector, bytes)) {
    // begin_op has just logged this operation as successful, so the logged copy is corrected here.
    device().log.back().result = -1;
    return false;
  }
  return true;
}

int do_write(OpKind kind, std::int64_t sector, std::int64_t len, const std::uint8_t* src, std::uint64_t bytes) {
  if (!admit(kind, sector, len, bytes)) {
    return -1;
  }
  Device& d = device();
  // Corruption is applied to a copy, leaving the caller's buffer intact. The write still returns
  // 0, so only reading the data back reveals the flipped first byte. admit has refused zero
  // lengths, so data[0] exists.
  std::vector<std::uint8_t> data(src, src + bytes);
  if (d.corrupt && d.corrupt(d.log.back())) {
    data[0] = static_cast<std::uint8_t>(~data[0]);
  }
  d.area(d.selected).write(static_cast<std::uint64_t>(sector) * 512, data.data(), data.size());
  return 0;
}

// On failure dst is left untouched.
int do_read(OpKind kind, std::int64_t sector, std::int64_t len, std::uint8_t* dst, std::uint64_t bytes) {
  if (!admit(kind, sector, len, bytes)) {
    return -1;
  }
  Device& d = device();
  d.area(d.selected).read(static_cast<std::uint64_t>(sector) * 512, dst, bytes);
  return 0;
}

}  // namespace

Device& device() {
  if (g_device == nullptr) {
    reset();
  }
  return *g_device;
}

void reset(std::uint8_t fill) {
  // Stored bytes, log and rules go with the old device, and references obtained earlier from
  // device() dangle.
  delete g_device;
  g_device = new Device;
  g_device->user.fill = fill;
  g_device->boot2.fill = fill;
  g_calls.clear();
  std::memset(&g_host, 0, sizeof(g_host));
  // A nonzero pattern makes result bytes that the code under test never wrote distinguishable from
  // written zeros.
  std::memset(__memfwprog_result, 0xA5, kResultAreaSize);
  // Both layouts stay zero until KestNonOS_EmmcCalFWPartInfo runs again.
  std::memset(&KestEMMC_FwPartInfo, 0, sizeof(KestEMMC_FwPartInfo));
  std::memset(&KestEMMC_MediaPartInfo, 0, sizeof(KestEMMC_MediaPartInfo));
  console_capture_clear();
}

std::vector<Call>& calls() { return g_calls; }

std::function<bool(const Op&)> first_only(std::function<bool(const Op&)> pred) {
  // The flag is shared because copying a std::function copies its closure; with a plain member,
  // each copy would fire once on its own.
  auto fired = std::make_shared<bool>(false);
  return [fired, pred](const Op& op) {
    if (!*fired && pred(op)) {
      *fired = true;
      return true;
    }
    return false;
  };
}

std::uint8_t* result_area() { return __memfwprog_result; }

}  // namespace fake

using fake::device;

// ---- Card layer --------------------------------------------------------------------------------

// The layout records live with the SD host driver's globals, which this program replaces.
KEST_EMMC_FW_PART_s KestEMMC_FwPartInfo;
KEST_EMMC_MEDIA_PART_s KestEMMC_MediaPartInfo;

KEST_SD_HOST* KestRTSL_SdGetHost(int Id) {
  (void)Id;
  // Refreshed on each call, so a test can change the device's capacity midway and the next lookup
  // sees it.
  fake::g_host.Card.Capacity = device().capacity;
  return &fake::g_host;
}

void KestNonOS_BootDeviceInit(void) {
  fake::note("BootDeviceInit");
  KestNonOS_EmmcCalFWPartInfo();
}

int KestNonOS_EmmcSetBootConfig(std::uint8_t BootPartition, std::uint8_t AccessPartition, std::uint8_t BusWidth) {
  fake::Device& d = device();
  // The operation's sector and len slots carry the boot and access partition numbers, and its area
  // is the one selected before the switch. Only boot_config_result decides the outcome; the fail
  // rule is not consulted.
  fake::Op op{fake::OpKind::BootConfig, d.selected, BootPartition, AccessPartition};
  op.bus_width = BusWidth;
  op.console_at = console_capture().size();
  op.result = d.boot_config_result ? d.boot_config_result(op) : 0;
  d.log.push_back(op);
  if (op.result == 0) {
    // Only the low three bits count: 0x0A gives 2 and selects Boot2, while other values select
    // User. A failed call keeps the previous area.
    d.selected = (AccessPartition & 7u) == 2u ? fake::Area::Boot2 : fake::Area::User;
  }
  return op.result;
}

// The length is in bytes here and is logged that way, whereas the SD calls log sectors. Zero or
// negative lengths become 0 bytes, which admit logs and fails.
int EmmcWriteSector(int sector, std::uint8_t* image, int len) {
  return fake::do_write(fake::OpKind::Write, sector, len, image, len > 0 ? static_cast<std::uint64_t>(len) : 0);
}

int EmmcReadSector(int sector, std::uint8_t* target, int len) {
  return fake::do_read(fake::OpKind::Read, sector, len, target, len > 0 ? static_cast<std::uint64_t>(len) : 0);
}

int KestNonOS_SdWriteSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors) {
  (void)Id;
  // Zero sectors succeed without a log entry, unlike a zero length in EmmcWriteSector.
  if (Sectors == 0) {
    return 0;
  }
  // Widened before multiplying: 0x800000 sectors times 512 would wrap to 0 in 32 bits.
  return fake::do_write(fake::OpKind::SdWrite, Sector, Sectors, pBuf, std::uint64_t{Sectors} * 512);
}

int KestNonOS_SdReadSector(int Id, std::uint8_t* pBuf, std::uint32_t Sector, std::uint32_t Sectors) {
  (void)Id;
  if (Sectors == 0) {
    return 0;
  }
  return fake::do_read(fake::OpKind::SdRead, Sector, Sectors, pBuf, std::uint64_t{Sectors} * 512);
}

// ---- Bring-up ------------------------------------------------------------------------------------

KEST_GPIO_PIN_GROUP_CONFIG_s GpioPinGrpConfig;

void KestRTSL_CacheInvalidateEntireDataCache(void) { fake::note("CacheInvalidateEntireDataCache"); }

int KestRTSL_PllInit(std::uint32_t ClkRefFreq, KEST_PLL_EXT_CLK_CONFIG_s* pExtClkConfig) {
  // Arguments become part of the recorded text; for the table, only whether it was null.
  fake::note("PllInit(" + std::to_string(ClkRefFreq) + (pExtClkConfig == nullptr ? ",null)" : ",table)"));
  return 0;
}
int KestRTSL_PllSetCoreClk(std::uint32_t Frequency) {
  fake::note("PllSetCoreClk(" + std::to_string(Frequency) + ")");
  return 0;
}
int KestRTSL_PllSetIdspClk(std::uint32_t Frequency) {
  fake::note("PllSetIdspClk(" + std::to_string(Frequency) + ")");
  return 0;
}
int KestRTSL_PllSetCortexClk(std::uint32_t Frequency) {
  fake::note("PllSetCortexClk(" + std::to_string(Frequency) + ")");
  return 0;
}
void KestRTSL_GpioInit(KEST_GPIO_PIN_GROUP_CONFIG_s* pGpioGroupConfig) {
  fake::note(pGpioGroupConfig == &GpioPinGrpConfig ? "GpioInit(GpioPinGrpConfig)" : "GpioInit(other)");
}
void KestRTSL_I2sEnableFdma(void) { fake::note("I2sEnableFdma"); }
void KestRTSL_FioResetAll(void) { fake::note("FioResetAll"); }
void KestRTSL_FioExitRandomMode(void) { fake::note("FioExitRandomMode"); }
void KestNonOS_UartInit(void) { fake::note("UartInit"); }

// ---- End of the run ------------------------------------------------------------------------------


extern "C" [[noreturn]] void KestFWPROG_BranchToZero(void) {
  fake::note("BranchToZero");
  // The function must not return, so an exception unwinds to the test, which has to catch it. The
  // call is noted first so that it still appears in the list.
  throw fake::BranchedToZero{};
}
