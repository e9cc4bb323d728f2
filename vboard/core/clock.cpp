#include "vboard/clock.h"

namespace vboard {

void Clock::advance_to(Ticks t) {
  while (!queue_.empty() && queue_.begin()->first.at <= t) {
    auto it = queue_.begin();
    Key key = it->first;
    auto fn = std::move(it->second);
    queue_.erase(it);
    index_.erase(key.seq);
    if (key.at > now_) now_ = key.at;
    fn();  // may schedule further events, including ones due before t
  }
  if (t > now_) now_ = t;
}

Clock::EventId Clock::schedule_at(Ticks at, std::function<void()> fn) {
  if (at < now_) at = now_;
  EventId id = next_seq_++;
  Key key{at, id};
  queue_.emplace(key, std::move(fn));
  index_.emplace(id, key);
  return id;
}

void Clock::cancel(EventId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  queue_.erase(it->second);
  index_.erase(it);
}

bool Clock::pending(EventId id) const { return index_.count(id) != 0; }

Ticks Clock::next_event_time() const { return queue_.empty() ? kNever : queue_.begin()->first.at; }

void Clock::note_activity(Activity a, Ticks begin, Ticks end) {
  if (end > begin) activity_.emplace(begin, std::make_pair(end, a));
}

}  // namespace vboard
