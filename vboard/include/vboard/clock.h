// One deterministic virtual clock for every model: 24 MHz ticks, with an event queue of
// scheduled completions ordered by time, then by insertion.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace vboard {

using Ticks = std::uint64_t;
inline constexpr Ticks kTicksPerSecond = 24'000'000;
inline constexpr Ticks kNever = ~Ticks{0};

constexpr Ticks ticks_from_us(std::uint64_t us) { return us * (kTicksPerSecond / 1'000'000); }

// What the device was doing, for the summary's time split.
enum class Activity : std::uint8_t { Console, Transfer, Busy };

class Clock {
 public:
  using EventId = std::uint64_t;

  Ticks now() const { return now_; }

  // Moves time forward, running every event due at or before the new time in order.
  void advance(Ticks dt) { advance_to(now_ + dt); }
  void advance_to(Ticks t);

  // Runs events until none is due before `t` or `stop()` returns true after an event.
  EventId schedule_at(Ticks at, std::function<void()> fn);
  EventId schedule_in(Ticks dt, std::function<void()> fn) { return schedule_at(now_ + dt, std::move(fn)); }
  void cancel(EventId id);
  bool pending(EventId id) const;
  Ticks next_event_time() const;  // kNever when the queue is empty

  // Intervals of device activity, accumulated per kind for the summary.
  void note_activity(Activity a, Ticks begin, Ticks end);
  const std::multimap<Ticks, std::pair<Ticks, Activity>>& activities() const { return activity_; }

 private:
  struct Key {
    Ticks at;
    EventId seq;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };
  Ticks now_ = 0;
  EventId next_seq_ = 1;
  std::map<Key, std::function<void()>> queue_;
  std::map<EventId, Key> index_;
  std::multimap<Ticks, std::pair<Ticks, Activity>> activity_;  // begin -> (end, kind)
};

}  // namespace vboard
