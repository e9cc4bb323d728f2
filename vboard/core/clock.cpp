/*
 * Keeps modelled time and the events due at later ticks, and records spans of activity. Events
 * live in reusable slots; a heap of (time, id) entries orders them, and an id joins a sequence
 * number with a slot index so that a stale id no longer matches. take_slot() and push() add an
 * event, advance_to() runs what is due, and cancel() empties the slot but may leave a dead heap
 * entry behind. Dead entries are dropped as they reach the top, because advance_to() runs the top
 * without checking it.
 */
#include "vboard/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vboard {

namespace {

// The heap's order: earliest first, then the earlier insertion.
template <class E>
bool later(const E& a, const E& b) {
  // The std heap functions put the greatest element first, so this reversed comparison brings the
  // earliest entry to the front.
  return a.at != b.at ? a.at > b.at : a.id > b.id;
}

}  // namespace

void* Clock::Slot::storage(std::size_t n) {
  if (n <= kLocal) return obj = local;
  if (heap_bytes < n) {
    // Round up to whole aligned units: with a 32-byte max_align_t, 100 bytes take 4 units, 128
    // bytes.
    const std::size_t words = (n + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    heap = std::make_unique<std::max_align_t[]>(words);
    heap_bytes = words * sizeof(std::max_align_t);
  }
  return obj = heap.get();
}

Clock::Clock(const Clock& o)
    : now_(o.now_), next_seq_(o.next_seq_), free_(o.free_), heap_(o.heap_), dead_(o.dead_) {
  slots_.reserve(o.slots_.size());
  for (const auto& src : o.slots_) {
    auto s = std::make_unique<Slot>();
    if (src->ops) {
      // The object's own size is not kept, so a heap copy gets a buffer as large as the source's.
      src->ops->copy(s->storage(src->obj == src->local ? 0 : src->heap_bytes), src->obj);
      s->ops = src->ops;
    }
    s->id = src->id;
    slots_.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < 3; ++i) activity_[i] = o.activity_[i];
}

Clock& Clock::operator=(const Clock& o) {
  if (this != &o) {
    Clock c(o);
    *this = std::move(c);
  }
  return *this;
}

// The index stays at the back of free_ until push() pops it, so nothing may touch free_ between
// the two.
Clock::Slot& Clock::take_slot() {
  if (free_.empty()) {
    if (slots_.size() > kSlotMask) {
      std::fprintf(stderr, "vboard: more than %llu events pending at once\n",
                   static_cast<unsigned long long>(kSlotMask));
      std::abort();
    }
    free_.push_back(static_cast<std::uint32_t>(slots_.size()));
    slots_.push_back(std::make_unique<Slot>());
  }
  return *slots_[free_.back()];
}

Clock::EventId Clock::push(Slot& s, Ticks at) {
  const std::uint32_t index = free_.back();
  free_.pop_back();
  if (at < now_) at = now_;
  s.id = (next_seq_++ << kSlotBits) | index;
  heap_.push_back({at, s.id});
  std::push_heap(heap_.begin(), heap_.end(), later<Entry>);
  return s.id;
}

void Clock::pop_top() {
  std::pop_heap(heap_.begin(), heap_.end(), later<Entry>);
  heap_.pop_back();
}

void Clock::drop_dead_top() {
  while (!heap_.empty() && slots_[heap_.front().id & kSlotMask]->id != heap_.front().id) {
    pop_top();
    --dead_;
  }
}

void Clock::advance_to(Ticks t) {
  while (!heap_.empty() && heap_.front().at <= t) {
    const Entry e = heap_.front();
    pop_top();
    const auto index = static_cast<std::uint32_t>(e.id & kSlotMask);
    Slot& s = *slots_[index];  // slots never move: the event may schedule more while it runs
    s.id = 0;                  // no longer pending: cancelling it now does nothing
    // Each event sees its own due time: with events at 12 and 15, advance_to(20) steps now_
    // through 12, 15, 20.
    if (e.at > now_) now_ = e.at;
    s.ops->call(s.obj);  // may schedule further events, including ones due before t
    s.clear();
    free_.push_back(index);
    drop_dead_top();
  }
  if (t > now_) now_ = t;
}

void Clock::cancel(EventId id) {
  const EventId index = id & kSlotMask;
  if (id == 0 || index >= slots_.size() || slots_[index]->id != id) return;
  slots_[index]->clear();
  free_.push_back(static_cast<std::uint32_t>(index));
  ++dead_;
  drop_dead_top();
  // 65 dead entries among 129 trigger the rebuild, 65 among 130 do not.
  if (dead_ > 64 && dead_ * 2 > heap_.size()) {
    // Many cancelled far-off events (time-outs): rebuild the heap from the pending ones.
    std::erase_if(heap_, [this](const Entry& e) { return slots_[e.id & kSlotMask]->id != e.id; });
    std::make_heap(heap_.begin(), heap_.end(), later<Entry>);
    dead_ = 0;
  }
}

bool Clock::pending(EventId id) const {
  const EventId index = id & kSlotMask;
  return id != 0 && index < slots_.size() && slots_[index]->id == id;
}

void Clock::note_activity(Activity a, Ticks begin, Ticks end) {
  if (end <= begin) return;
  auto& v = activity_[static_cast<std::size_t>(a)];
  // The usual case: at or after the start of the last span.
  if (v.empty() || begin > v.back().end) {
    v.push_back({begin, end});
    return;
  }
  if (begin >= v.back().begin) {
    v.back().end = std::max(v.back().end, end);
    return;
  }
  // Earlier: merge with every span it overlaps or touches.
  auto first = std::lower_bound(v.begin(), v.end(), begin,
                                [](const ActivitySpan& s, Ticks b) { return s.end < b; });
  auto last = first;
  ActivitySpan merged{begin, end};
  // With {0,10} {20,30} {40,50}, adding {5,25} merges the first two into {0,30}.
  while (last != v.end() && last->begin <= end) {
    merged.begin = std::min(merged.begin, last->begin);
    merged.end = std::max(merged.end, last->end);
    ++last;
  }
  if (first == last) {
    v.insert(first, merged);
  } else {
    *first = merged;
    v.erase(first + 1, last);
  }
}

}  // namespace vboard
