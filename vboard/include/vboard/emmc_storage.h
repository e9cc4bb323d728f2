// The eMMC's media: the user area and the two boot partitions, in memory (unit tests) or as a
// device directory that persists between runs:
//   user.img, boot1.img, boot2.img   raw sparse images, one 512-byte sector after another
//   device.json                      geometry, fill byte, retained EXT_CSD bytes and the
//                                    extents of sectors ever written
// A sector never written reads as the fill byte (0xFF: erased flash), whatever the image file
// holds there, so the images can stay sparse.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/faults.h"  // Area

namespace vboard {

inline constexpr unsigned kSectorSize = 512;
inline constexpr std::uint64_t kDefaultUserSectors = 8'388'608;  // 4 GiB
inline constexpr unsigned kDefaultBootSizeMult = 32;             // 32 x 128 KiB = 4 MiB each

struct EmmcGeometry {
  std::uint64_t user_sectors = kDefaultUserSectors;
  unsigned boot_size_mult = kDefaultBootSizeMult;  // boot partition size in 128 KiB units, 0..255
  std::uint8_t fill = 0xFF;

  std::uint64_t boot_sectors() const { return std::uint64_t{boot_size_mult} * 256; }
  // Empty when the device can exist (1 to 2^32-1 user sectors, BOOT_SIZE_MULT up to 255: what
  // SEC_COUNT and EXT_CSD[226] can state), else why not.
  std::string check() const;
  bool operator==(const EmmcGeometry&) const = default;
};

// What a caller asks of a device directory. An absent field takes the directory's value when it
// exists, and the default when the device is new; a given field must match an existing device.
struct EmmcDeviceRequest {
  std::string directory;
  std::optional<std::uint64_t> user_sectors;
  std::optional<unsigned> boot_size_mult;
  std::optional<std::uint8_t> fill;
  bool create = true;  // make a new device when the directory holds none
};

class EmmcStorage {
 public:
  virtual ~EmmcStorage() = default;

  // The caller checks the geometry first (EmmcGeometry::check); open_directory does it itself.
  static std::unique_ptr<EmmcStorage> in_memory(const EmmcGeometry& g);
  // Opens or creates a device directory; nullptr with `error` set when the directory is refused
  // (geometry differs from the request, files missing or of the wrong size, unreadable record).
  static std::unique_ptr<EmmcStorage> open_directory(const EmmcDeviceRequest& req, std::string* error);

  const EmmcGeometry& geometry() const { return geometry_; }
  std::uint64_t sectors(Area a) const;

  // One sector; `lba` must lie inside the area (the card checks before it asks).
  void read(Area a, std::uint64_t lba, std::uint8_t* out) const;
  void write(Area a, std::uint64_t lba, const std::uint8_t* in);
  bool written(Area a, std::uint64_t lba) const;
  // Written extents of an area as [first, end) pairs, merged and in order.
  const std::map<std::uint64_t, std::uint64_t>& extents(Area a) const { return extents_[index(a)]; }

  // EXT_CSD bytes that the device keeps across power cycles (index -> value).
  const std::map<unsigned, std::uint8_t>& retained() const { return retained_; }
  void set_retained(unsigned index, std::uint8_t value);

  // Brings the device record up to date (a no-op in memory or when nothing changed).
  virtual bool commit(std::string* error = nullptr) = 0;
  // The same at the end of programming, but an extent that only grew is written with every
  // 64th call (and by commit()); new extents and retained bytes are written at once.
  bool commit_soon();

 protected:
  explicit EmmcStorage(const EmmcGeometry& g) : geometry_(g) {}
  static unsigned index(Area a) { return a == Area::Boot1 ? 1 : a == Area::Boot2 ? 2 : 0; }
  virtual void read_raw(unsigned area, std::uint64_t lba, std::uint8_t* out) const = 0;
  virtual void write_raw(unsigned area, std::uint64_t lba, const std::uint8_t* in) = 0;
  void mark_written(unsigned area, std::uint64_t lba);

  EmmcGeometry geometry_;
  std::map<std::uint64_t, std::uint64_t> extents_[3];
  std::map<unsigned, std::uint8_t> retained_;
  bool dirty_ = false;
  bool structural_ = false;  // a change the next commit_soon() must write
  unsigned deferred_ = 0;
};

}  // namespace vboard
