// One deterministic virtual clock for every model: 24 MHz ticks, with an event queue of
// scheduled completions ordered by time, then by insertion.
//
// The queue is a binary heap over a pool of event slots. A slot keeps its storage when its
// event has run or was cancelled, and the next event reuses it, so once the pool has grown to
// the most events pending at one time, scheduling allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vboard {

using Ticks = std::uint64_t;
inline constexpr Ticks kTicksPerSecond = 24'000'000;
inline constexpr Ticks kNever = ~Ticks{0};

constexpr Ticks ticks_from_us(std::uint64_t us) { return us * (kTicksPerSecond / 1'000'000); }

// What the device was doing, for the summary's time split.
enum class Activity : std::uint8_t { Console, Transfer, Busy };

// A stretch of one kind of activity, [begin, end).
struct ActivitySpan {
  Ticks begin;
  Ticks end;
  bool operator==(const ActivitySpan&) const = default;
};

class Clock {
 public:
  using EventId = std::uint64_t;  // never 0

  Clock() = default;
  Clock(const Clock& o);
  Clock& operator=(const Clock& o);
  Clock(Clock&&) noexcept = default;
  Clock& operator=(Clock&&) noexcept = default;
  ~Clock() = default;

  Ticks now() const { return now_; }

  // Moves time forward, running every event due at or before the new time in order.
  void advance(Ticks dt) { advance_to(now_ + dt); }
  void advance_to(Ticks t);

  // Schedules a copyable callable; one due before now runs at now. An event may schedule and
  // cancel others while it runs.
  template <class F>
  EventId schedule_at(Ticks at, F&& fn) {
    using T = std::decay_t<F>;
    static_assert(std::is_copy_constructible_v<T>, "events are copied with the clock's snapshots");
    static_assert(alignof(T) <= alignof(std::max_align_t));
    Slot& s = take_slot();
    new (s.storage(sizeof(T))) T(std::forward<F>(fn));
    s.ops = &kOps<T>;
    return push(s, at);
  }
  template <class F>
  EventId schedule_in(Ticks dt, F&& fn) {
    return schedule_at(now_ + dt, std::forward<F>(fn));
  }
  void cancel(EventId id);
  bool pending(EventId id) const;
  Ticks next_event_time() const { return heap_.empty() ? kNever : heap_.front().at; }

  // Intervals of device activity for the summary. Each kind keeps the union of its intervals as
  // disjoint spans in time order (overlapping and touching intervals merge), which is all the
  // time split needs.
  void note_activity(Activity a, Ticks begin, Ticks end);
  const std::vector<ActivitySpan>& activities(Activity a) const { return activity_[static_cast<std::size_t>(a)]; }

 private:
  struct Ops {
    void (*call)(void*);
    void (*destroy)(void*);
    void (*copy)(void* dst, const void* src);
  };
  template <class T>
  static constexpr Ops kOps{
      [](void* p) { (*static_cast<T*>(p))(); },
      [](void* p) { static_cast<T*>(p)->~T(); },
      [](void* d, const void* s) { new (d) T(*static_cast<const T*>(s)); },
  };

  static constexpr std::size_t kLocal = 64;  // bytes of a callable kept in the slot itself
  struct Slot {
    EventId id = 0;  // of the pending event; 0 while free or running
    const Ops* ops = nullptr;  // set while the slot holds a callable
    void* obj = nullptr;
    std::unique_ptr<std::max_align_t[]> heap;  // for larger callables, kept for reuse
    std::size_t heap_bytes = 0;
    alignas(std::max_align_t) unsigned char local[kLocal];

    void* storage(std::size_t n);
    void clear() {
      if (ops) ops->destroy(obj);
      ops = nullptr;
      id = 0;
    }
    ~Slot() { clear(); }
  };
  struct Entry {
    Ticks at;
    EventId id;  // the slot's sequence number sits in the high bits: ids order by insertion
  };
  static constexpr unsigned kSlotBits = 20;
  static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;

  Slot& take_slot();
  EventId push(Slot& s, Ticks at);
  void pop_top();
  void drop_dead_top();

  Ticks now_ = 0;
  EventId next_seq_ = 1;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<Entry> heap_;  // min-heap by (at, id); cancelled entries stay until they surface
  std::size_t dead_ = 0;     // cancelled entries still in the heap
  std::vector<ActivitySpan> activity_[3];
};

}  // namespace vboard
