// A fake of everything the programming run calls below it: the eMMC's sector operations and
// boot configuration (a sparse user area and boot partition 2), the card record's capacity, the
// bring-up calls, the result area and the final branch to address 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fake {

enum class Area { User, Boot2 };

enum class OpKind {
  Write,       // EmmcWriteSector: sector, len in bytes
  Read,        // EmmcReadSector
  SdWrite,     // KestNonOS_SdWriteSector: sector, len in sectors
  SdRead,      // KestNonOS_SdReadSector
  BootConfig,  // KestNonOS_EmmcSetBootConfig: sector = boot part, len = access part
};

struct Op {
  OpKind kind;
  Area area;
  std::int64_t sector;  // as the caller passed it
  std::int64_t len;     // bytes for Write/Read, sectors for SdWrite/SdRead
  int result = 0;
  std::uint8_t bus_width = 0;  // BootConfig only
  std::size_t console_at = 0;  // console bytes printed before the operation
};

// Sparse storage of one eMMC area: only written 64 KiB chunks are held.
class Store {
 public:
  void write(std::uint64_t byte, const std::uint8_t* data, std::size_t len);
  void read(std::uint64_t byte, std::uint8_t* data, std::size_t len) const;
  std::vector<std::uint8_t> bytes(std::uint64_t byte, std::size_t len) const;
  std::uint8_t fill = 0;

 private:
  static constexpr std::size_t kChunk = 65536;
  std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> chunks_;
};

struct Device {
  std::uint64_t capacity = 4294967296ull;  // bytes, handed out through the card record
  Store user;
  Store boot2;
  Area selected = Area::User;
  std::vector<Op> log;
  // Chosen operations fail (return -1, transfer nothing). Called before the operation runs.
  std::function<bool(const Op&)> fail;
  // Chosen writes succeed but store their first byte inverted.
  std::function<bool(const Op&)> corrupt;
  // Chosen boot-configuration calls return this instead of 0.
  std::function<int(const Op&)> boot_config_result;

  Store& area(Area a) { return a == Area::User ? user : boot2; }
  // The bytes at sector of an area, as stored.
  std::vector<std::uint8_t> sectors(Area a, std::uint64_t sector, std::size_t len_bytes) {
    return area(a).bytes(sector * 512, len_bytes);
  }
  void write_bytes(Area a, std::uint64_t sector, const std::vector<std::uint8_t>& data) {
    area(a).write(sector * 512, data.data(), data.size());
  }
  std::vector<Op> ops(OpKind kind) const;
};

// A failure rule that fires on the first operation matching pred, and never again.
std::function<bool(const Op&)> first_only(std::function<bool(const Op&)> pred);

// The one device; reset() gives a fresh 4 GiB device that reads fill everywhere.
Device& device();
void reset(std::uint8_t fill = 0);

// Bring-up calls of the run in the order they were made, e.g. "PllInit(24000000,null)", each
// with the console bytes printed before it.
struct Call {
  std::string what;
  std::size_t console_at;
};
std::vector<Call>& calls();

// Thrown by the fake of the final branch to address 0.
struct BranchedToZero {};

// The result area, as the run left it (filled with 0xA5 by reset()).
std::uint8_t* result_area();

}  // namespace fake
