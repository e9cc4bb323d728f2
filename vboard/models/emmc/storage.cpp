// eMMC media in memory or in a device directory of sparse raw images plus device.json.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdlib>

#include "vboard/emmc_storage.h"

namespace vboard {

// Stores the sectors of an eMMC's user area and two boot areas and remembers which were written,
// as sorted half-open extents. The base class answers reads of unwritten sectors with the fill
// byte and hands the rest to read_raw and write_raw of a backend: anonymous memory, or image files
// in a directory. For a directory, commit() saves geometry, retained bytes and extents in
// device.json, and open_directory() checks that record before it opens the images. dirty_ and
// structural_ link the two halves: changes to extents or retained bytes set them, and
// commit_soon() reads them to decide when the record is rewritten.
std::uint64_t EmmcStorage::sectors(Area a) const {
  return a == Area::User ? geometry_.user_sectors : geometry_.boot_sectors();
}

void EmmcStorage::read(Area a, std::uint64_t lba, std::uint8_t* out) const {
  unsigned i = index(a);
  // The raw bytes behind an unwritten sector are zeros, from a fresh mapping or a file hole, not
  // the fill byte. So the extents must decide, not the backend.
  if (!written(a, lba)) {
    std::memset(out, geometry_.fill, kSectorSize);
    return;
  }
  read_raw(i, lba, out);
}

// lba must be below sectors(a), because the backends turn it straight into a byte offset.
void EmmcStorage::write(Area a, std::uint64_t lba, const std::uint8_t* in) {
  unsigned i = index(a);
  write_raw(i, lba, in);
  mark_written(i, lba);
}

// Extents map a start to an exclusive end. upper_bound finds the first extent starting after lba,
// so the one before it is the only candidate. With [10, 20): 10 and 19 are written, 20 is not, and
// 5 stops at begin().
bool EmmcStorage::written(Area a, std::uint64_t lba) const {
  const auto& ext = extents_[index(a)];
  auto it = ext.upper_bound(lba);
  if (it == ext.begin()) return false;
  --it;
  return lba < it->second;
}

// Adds one sector by growing a neighbour where possible, so sequential writes keep a single
// extent. structural_ is set when the number of extents changes, not when one merely grows.
void EmmcStorage::mark_written(unsigned area, std::uint64_t lba) {
  auto& ext = extents_[area];
  auto it = ext.upper_bound(lba);
  if (it != ext.begin() && lba < std::prev(it)->second) return;  // already inside
  dirty_ = true;
  if (it != ext.begin()) {
    auto prev = std::prev(it);
    // The sector adjoins the extent before it, and may also close the gap to the next. With [10,
    // 20) and [21, 30), writing 20 gives [10, 21), then the merge gives [10, 30).
    if (lba == prev->second) {
      prev->second = lba + 1;
      if (it != ext.end() && it->first == lba + 1) {
        prev->second = it->second;
        ext.erase(it);
        structural_ = true;
      }
      return;
    }
  }
  // Growing downwards changes the map key, so the entry is replaced: writing 9 before [10, 20)
  // gives [9, 20). The end is copied first because erase() invalidates the iterator.
  if (it != ext.end() && it->first == lba + 1) {
    std::uint64_t end = it->second;
    ext.erase(it);
    ext.emplace(lba, end);
  } else {
    ext.emplace(lba, lba + 1);
    structural_ = true;
  }
}

// A structural change is committed at once. Plain growth waits for the 64th call, so a long
// sequential write does not rewrite the record for each sector. The calls are counted, not the
// sectors.
bool EmmcStorage::commit_soon() {
  if (!dirty_) return true;
  if (!structural_ && ++deferred_ < 64) return true;
  deferred_ = 0;
  structural_ = false;
  return commit();
}

// Storing the value already held changes nothing and causes no commit. A first store of 0 does
// count, since no entry exists yet.
void EmmcStorage::set_retained(unsigned index, std::uint8_t value) {
  auto it = retained_.find(index);
  if (it != retained_.end() && it->second == value) return;
  retained_[index] = value;
  dirty_ = true;
  structural_ = true;
}

namespace {

// ORs the sector together in 8-byte words; memcpy allows any alignment of p. kSectorSize must be a
// multiple of 8, or the last word would reach past the sector.
bool zero(const std::uint8_t* p) {
  std::uint64_t acc = 0;
  for (unsigned i = 0; i < kSectorSize; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  return acc == 0;
}

// Each area is one flat anonymous mapping of its whole size, reserved but not committed: only
// the pages of sectors written take memory, and a sector moves by one copy, with no allocation.
class MemoryStorage final : public EmmcStorage {
 public:
  explicit MemoryStorage(const EmmcGeometry& g) : EmmcStorage(g) {
    for (unsigned i = 0; i < 3; ++i) {
      bytes_[i] = (i == 0 ? g.user_sectors : g.boot_sectors()) * kSectorSize;
      // mmap refuses a length of 0, so an empty area keeps its null pointer, which the destructor
      // skips.
      if (bytes_[i] == 0) continue;
      void* m = ::mmap(nullptr, bytes_[i], PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      // mmap signals failure with MAP_FAILED, not null. A constructor has no error result to
      // return, so the process ends here.
      if (m == MAP_FAILED) {
        std::fprintf(stderr, "vboard: cannot reserve %llu bytes for the eMMC in memory: %s\n",
                     static_cast<unsigned long long>(bytes_[i]), std::strerror(errno));
        std::abort();
      }
      data_[i] = static_cast<std::uint8_t*>(m);
    }
  }
  ~MemoryStorage() override {
    for (unsigned i = 0; i < 3; ++i)
      if (data_[i]) ::munmap(data_[i], bytes_[i]);
  }
  // The destructor unmaps the areas, so a copied object would unmap them a second time.
  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;
  bool commit(std::string*) override {
    dirty_ = false;
    return true;
  }

 protected:
  // Only written sectors are read (EmmcStorage::read answers the others with the fill byte).
  void read_raw(unsigned area, std::uint64_t lba, std::uint8_t* out) const override {
    std::memcpy(out, data_[area] + lba * kSectorSize, kSectorSize);
  }
  void write_raw(unsigned area, std::uint64_t lba, const std::uint8_t* in) override {
    std::uint8_t* to = data_[area] + lba * kSectorSize;
    // A sector of zeros over zeros changes nothing; skipping the copy leaves a page never
    // written untouched, so the zeros an image is mostly made of take no memory.
    if (zero(in) && zero(to)) return;
    std::memcpy(to, in, kSectorSize);
  }

 private:
  std::uint8_t* data_[3] = {nullptr, nullptr, nullptr};
  std::uint64_t bytes_[3] = {0, 0, 0};
};

// --- a small reader for the device record (objects, arrays, unsigned integers, strings) ---
struct JsonValue {
  // The type tells which of the fields below was filled; the others keep their defaults.
  enum class Type { Null, Number, String, Array, Object } type = Type::Null;
  std::uint64_t number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  // A value that is not an object has an empty map and gives null for every key. The pointer is
  // valid as long as this value is left unchanged.
  const JsonValue* get(const std::string& key) const {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
  }
};

// Recursive descent with p_ as the shared cursor; each helper leaves it just past what it
// consumed. The text is held by reference and must outlive the reader. Signs, fractions, true,
// false and null are refused, and a failed parse may leave the result partly filled.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  bool parse(JsonValue* v) {
    if (!value(v, 0)) return false;
    ws();
    return p_ == s_.size();
  }

 private:
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  bool value(JsonValue* v, int depth) {
    // Bounds the recursion, and so the stack, on deeply nested input. The record itself needs
    // depth 4: root 0, "written" 1, area list 2, extent pair 3, number 4.
    if (depth > 16) return false;
    ws();
    if (p_ >= s_.size()) return false;
    char c = s_[p_];
    if (c == '{') {
      v->type = JsonValue::Type::Object;
      ++p_;
      ws();
      if (p_ < s_.size() && s_[p_] == '}') return ++p_, true;
      for (;;) {
        JsonValue key;
        ws();
        if (!str(&key.string)) return false;
        ws();
        if (p_ >= s_.size() || s_[p_] != ':') return false;
        ++p_;
        JsonValue item;
        if (!value(&item, depth + 1)) return false;
        // With a repeated key the last value wins.
        v->object[key.string] = std::move(item);
        ws();
        if (p_ < s_.size() && s_[p_] == ',') { ++p_; continue; }
        if (p_ < s_.size() && s_[p_] == '}') return ++p_, true;
        return false;
      }
    }
    if (c == '[') {
      v->type = JsonValue::Type::Array;
      ++p_;
      ws();
      if (p_ < s_.size() && s_[p_] == ']') return ++p_, true;
      for (;;) {
        JsonValue item;
        if (!value(&item, depth + 1)) return false;
        v->array.push_back(std::move(item));
        ws();
        if (p_ < s_.size() && s_[p_] == ',') { ++p_; continue; }
        if (p_ < s_.size() && s_[p_] == ']') return ++p_, true;
        return false;
      }
    }
    if (c == '"') {
      v->type = JsonValue::Type::String;
      return str(&v->string);
    }
    if (c >= '0' && c <= '9') {
      v->type = JsonValue::Type::Number;
      std::uint64_t n = 0;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
        std::uint64_t d = static_cast<std::uint64_t>(s_[p_] - '0');
        // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5
        // gives exactly 2^64-1 and passes, while 6 is refused.
        if (n > (~std::uint64_t{0} - d) / 10) return false;
        n = n * 10 + d;
        ++p_;
      }
      v->number = n;
      return true;
    }
    return false;
  }
  bool str(std::string* out) {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    ++p_;
    while (p_ < s_.size() && s_[p_] != '"') {
      if (s_[p_] == '\\') return false;  // the record never needs escapes
      out->push_back(s_[p_++]);
    }
    if (p_ >= s_.size()) return false;
    ++p_;
    return true;
  }
  const std::string& s_;
  std::size_t p_ = 0;
};

// These two tables share the area index with extents_, fds_ and maps_: 0 is the user area, 1 and 2
// the boot areas. Their order must stay the same.
const char* const kImageNames[3] = {"user.img", "boot1.img", "boot2.img"};
const char* const kAreaKeys[3] = {"user", "boot1", "boot2"};
constexpr const char* kFormat = "vboard-emmc-1";

class DirectoryStorage final : public EmmcStorage {
 public:
  DirectoryStorage(const EmmcGeometry& g, std::string dir) : EmmcStorage(g), dir_(std::move(dir)) {}
  ~DirectoryStorage() override {
    // Saves the growth that commit_soon() was still deferring. A destructor can report no error,
    // hence the null.
    commit(nullptr);
    for (unsigned i = 0; i < 3; ++i) {
      if (maps_[i]) ::munmap(maps_[i], map_bytes_[i]);
      if (fds_[i] >= 0) ::close(fds_[i]);
    }
  }

  // A fresh image is created and extended to its full size as one hole; an existing one must
  // already have exactly the size the geometry gives.
  bool open_files(bool fresh, std::string* error) {
    for (unsigned i = 0; i < 3; ++i) {
      std::string path = dir_ + "/" + kImageNames[i];
      std::uint64_t bytes = (i == 0 ? geometry_.user_sectors : geometry_.boot_sectors()) * kSectorSize;
      int fd = ::open(path.c_str(), O_RDWR | (fresh ? O_CREAT | O_TRUNC : 0), 0644);
      if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
      }
      // Stored before the checks below, so that the destructor closes the file on each failure
      // after this point.
      fds_[i] = fd;
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
      }
      if (fresh) {
        if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
          if (error) *error = path + ": " + std::strerror(errno);
          return false;
        }
      } else if (static_cast<std::uint64_t>(st.st_size) != bytes) {
        if (error)
          *error = path + ": size " + std::to_string(st.st_size) + " does not match the device record (" +
                   std::to_string(bytes) + ")";
        return false;
      }
      // Sectors move by memory copies through a shared mapping (the page cache keeps the file
      // up to date); holes stay holes until written. Without a mapping, pread/pwrite.
      if (bytes > 0) {
        void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // A failed mapping is not an error: maps_[i] stays null, and read_raw and write_raw choose
        // pread and pwrite by that.
        if (m != MAP_FAILED) {
          maps_[i] = static_cast<std::uint8_t*>(m);
          map_bytes_[i] = bytes;
        }
      }
    }
    return true;
  }

  // Needs geometry_ in place for the range checks. A missing "written", area or "retained" key is
  // accepted and leaves that part empty.
  bool load_record(const JsonValue& v, std::string* error) {
    for (unsigned i = 0; i < 3; ++i) {
      const JsonValue* w = v.get("written");
      const JsonValue* a = w ? w->get(kAreaKeys[i]) : nullptr;
      if (!a) continue;
      if (a->type != JsonValue::Type::Array) return bad(error, "written extents");
      std::uint64_t limit = i == 0 ? geometry_.user_sectors : geometry_.boot_sectors();
      for (const auto& e : a->array) {
        if (e.type != JsonValue::Type::Array || e.array.size() != 2 ||
            e.array[0].type != JsonValue::Type::Number || e.array[1].type != JsonValue::Type::Number)
          return bad(error, "written extents");
        std::uint64_t first = e.array[0].number, end = e.array[1].number;
        // The end is exclusive and may equal the limit: in an area of 100 sectors [90, 100] passes
        // and [90, 101] does not. Empty and reversed extents are refused.
        if (first >= end || end > limit) return bad(error, "written extent outside its area");
        extents_[i][first] = end;
      }
    }
    if (const JsonValue* r = v.get("retained")) {
      if (r->type != JsonValue::Type::Object) return bad(error, "retained bytes");
      for (const auto& [k, val] : r->object) {
        char* endp = nullptr;
        unsigned long idx = std::strtoul(k.c_str(), &endp, 10);
        // The test for an empty key is needed because strtoul stops at the terminator there too,
        // so *endp alone would accept it as index 0.
        if (k.empty() || *endp || idx > 511 || val.type != JsonValue::Type::Number || val.number > 255)
          return bad(error, "retained bytes");
        retained_[static_cast<unsigned>(idx)] = static_cast<std::uint8_t>(val.number);
      }
    }
    return true;
  }

  bool commit(std::string* error) override {
    // A new device has no record yet, so its first commit writes one even when nothing is dirty.
    if (!dirty_ && record_exists_) return true;
    std::ostringstream o;
    o << "{\n  \"format\": \"" << kFormat << "\",\n"
      << "  \"user_sectors\": " << geometry_.user_sectors << ",\n"
      << "  \"boot_size_mult\": " << geometry_.boot_size_mult << ",\n"
      << "  \"fill\": " << unsigned{geometry_.fill} << ",\n  \"retained\": {";
    bool first = true;
    for (const auto& [k, v] : retained_) {
      // unsigned{} makes the stream print a number; a std::uint8_t would come out as a character.
      o << (first ? "" : ", ") << "\"" << k << "\": " << unsigned{v};
      first = false;
    }
    o << "},\n  \"written\": {";
    for (unsigned i = 0; i < 3; ++i) {
      o << (i ? ", " : "") << "\"" << kAreaKeys[i] << "\": [";
      bool f = true;
      for (const auto& [a, b] : extents_[i]) {
        o << (f ? "" : ", ") << "[" << a << ", " << b << "]";
        f = false;
      }
      o << "]";
    }
    o << "}\n}\n";
    // The new text goes to a second name in the same directory and is then renamed over the old
    // record, so a failed write leaves the previous device.json whole.
    std::string tmp = dir_ + "/device.json.tmp", path = dir_ + "/device.json";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << o.str();
      // Buffered data can still fail to reach the file, so the stream is flushed before its state
      // is tested.
      f.flush();
      if (!f) {
        if (error) *error = tmp + ": cannot write";
        return false;
      }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      return false;
    }
    // Cleared only after the rename; each failure above leaves dirty_ as it was, and a later
    // commit tries again.
    dirty_ = false;
    record_exists_ = true;
    return true;
  }

  bool record_exists_ = false;

 protected:
  void read_raw(unsigned area, std::uint64_t lba, std::uint8_t* out) const override {
    if (maps_[area]) {
      std::memcpy(out, maps_[area] + lba * kSectorSize, kSectorSize);
      return;
    }
    ssize_t n = ::pread(fds_[area], out, kSectorSize, static_cast<off_t>(lba * kSectorSize));
    if (n != static_cast<ssize_t>(kSectorSize)) std::memset(out, geometry_.fill, kSectorSize);
  }
  void write_raw(unsigned area, std::uint64_t lba, const std::uint8_t* in) override {
    if (maps_[area]) {
      std::uint8_t* to = maps_[area] + lba * kSectorSize;
      // Zeros over zeros (a hole of the sparse file, most often) change nothing: the hole stays.
      if (!(zero(in) && zero(to))) std::memcpy(to, in, kSectorSize);
      return;
    }
    ssize_t n = ::pwrite(fds_[area], in, kSectorSize, static_cast<off_t>(lba * kSectorSize));
    (void)n;  // a short write shows as a mismatch on the next run's read-back
  }

 private:
  static bool bad(std::string* error, const char* what) {
    if (error) *error = std::string("device.json: malformed ") + what;
    return false;
  }
  std::string dir_;
  // -1 marks a file not opened, since 0 is a valid descriptor.
  int fds_[3] = {-1, -1, -1};
  std::uint8_t* maps_[3] = {nullptr, nullptr, nullptr};
  std::size_t map_bytes_[3] = {0, 0, 0};
};

// Fails only when the file cannot be opened. An empty file succeeds with empty text, which
// JsonReader then refuses, so it is not taken for a missing record.
bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

}  // namespace

// An empty result means the geometry is valid.
std::string EmmcGeometry::check() const {
  if (user_sectors == 0 || user_sectors > 0xFFFFFFFFull) return "capacity must be 1 to 2^32-1 sectors";
  if (boot_size_mult > 255) return "boot size multiplier beyond 255";
  return {};
}

std::unique_ptr<EmmcStorage> EmmcStorage::in_memory(const EmmcGeometry& g) {
  return std::make_unique<MemoryStorage>(g);
}

// Without a device.json it creates a device, if the request allows that; with one it opens the
// device the record describes. A failure returns null and puts the reason in *error when given.
std::unique_ptr<EmmcStorage> EmmcStorage::open_directory(const EmmcDeviceRequest& req, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<EmmcStorage> {
    if (error) *error = "eMMC device " + req.directory + ": " + why;
    return nullptr;
  };
  if (req.directory.empty()) return fail("no directory given");
  {
    // Checks the requested sizes over the default geometry before anything on disk is touched.
    EmmcGeometry asked;
    if (req.user_sectors) asked.user_sectors = *req.user_sectors;
    if (req.boot_size_mult) asked.boot_size_mult = *req.boot_size_mult;
    std::string why = asked.check();
    if (!why.empty()) return fail(why);
  }

  struct stat st {};
  bool exists = ::stat(req.directory.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) return fail("not a directory");
  std::string record_path = req.directory + "/device.json";
  std::string text;
  bool have_record = exists && read_file(record_path, &text);

  if (!have_record) {
    if (!req.create) return fail("no device.json");
    if (exists) {
      // Refuse to turn a directory with other images in it into a fresh device.
      for (const char* name : kImageNames) {
        struct stat fs {};
        if (::stat((req.directory + "/" + name).c_str(), &fs) == 0)
          return fail(std::string(name) + " present without device.json");
      }
    } else if (::mkdir(req.directory.c_str(), 0755) != 0) {
      // mkdir makes the last path component only, so the parent directory must exist.
      return fail(std::strerror(errno));
    }
    EmmcGeometry g;
    if (req.user_sectors) g.user_sectors = *req.user_sectors;
    if (req.boot_size_mult) g.boot_size_mult = *req.boot_size_mult;
    if (req.fill) g.fill = *req.fill;
    auto s = std::make_unique<DirectoryStorage>(g, req.directory);
    std::string e;
    if (!s->open_files(true, &e)) return fail(e);
    if (!s->commit(&e)) return fail(e);
    return s;
  }

  JsonValue v;
  if (!JsonReader(text).parse(&v) || v.type != JsonValue::Type::Object) return fail("device.json is not valid");
  const JsonValue* fmt = v.get("format");
  const JsonValue* us = v.get("user_sectors");
  const JsonValue* bm = v.get("boot_size_mult");
  const JsonValue* fl = v.get("fill");
  if (!fmt || fmt->string != kFormat) return fail("device.json has an unknown format");
  // The ranges are tested on the 64-bit numbers because the casts below drop high bits: a fill of
  // 300 would become 44.
  if (!us || us->type != JsonValue::Type::Number || us->number == 0 || us->number > 0xFFFFFFFFull || !bm ||
      bm->type != JsonValue::Type::Number || bm->number > 255 || !fl || fl->type != JsonValue::Type::Number ||
      fl->number > 255)
    return fail("device.json lacks a valid geometry");
  EmmcGeometry g;
  g.user_sectors = us->number;
  g.boot_size_mult = static_cast<unsigned>(bm->number);
  g.fill = static_cast<std::uint8_t>(fl->number);
  // A request cannot change an existing device: each value it gives must match the record, and a
  // value left out accepts whatever is there.
  if (req.user_sectors && *req.user_sectors != g.user_sectors)
    return fail("capacity " + std::to_string(*req.user_sectors) + " sectors asked, the device has " +
                std::to_string(g.user_sectors));
  if (req.boot_size_mult && *req.boot_size_mult != g.boot_size_mult)
    return fail("boot size multiplier " + std::to_string(*req.boot_size_mult) + " asked, the device has " +
                std::to_string(g.boot_size_mult));
  if (req.fill && *req.fill != g.fill)
    return fail("fill byte " + std::to_string(*req.fill) + " asked, the device has " + std::to_string(g.fill));
  auto s = std::make_unique<DirectoryStorage>(g, req.directory);
  s->record_exists_ = true;
  std::string e;
  // The record is checked first, so a malformed one is refused before the images are opened for
  // writing.
  if (!s->load_record(v, &e)) return fail(e);
  if (!s->open_files(false, &e)) return fail(e);
  return s;
}

}  // namespace vboard
