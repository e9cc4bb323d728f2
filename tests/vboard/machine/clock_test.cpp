// The virtual clock's event queue and activity record.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vboard/clock.h"

namespace vboard {
namespace {

// Callbacks append to one string, so the final text shows the exact order in which events ran.
TEST(ClockEvents, RunInTimeOrderThenInsertionOrderIncludingOnesAddedOnTheWay) {
  Clock c;
  std::string order;
  c.schedule_at(30, [&] { order += "c"; });
  c.schedule_at(10, [&] {
    order += "a";
    // Due before the target time: runs in this same advance, after the earlier tie.
    c.schedule_at(20, [&] { order += "x"; });
    c.schedule_at(5, [&] { order += "now"; });  // in the past: runs at once, at 10
  });
  // Shares time 20 with the event that "a" adds while running. This one was inserted first, so it
  // has to run first.
  c.schedule_at(20, [&] { order += "b"; });
  c.schedule_in(10, [&] { order += "t"; });  // also at 10, after "a"
  c.advance_to(25);
  // Reads as a, t, now, b, x. The event asked for at 5 is added while the clock stands at 10, so
  // it queues behind "t", which was already waiting there.
  EXPECT_EQ(order, "atnowbx");
  EXPECT_EQ(c.now(), 25u);
  EXPECT_EQ(c.next_event_time(), 30u);
  // A relative step from 25 to 30. An event due exactly at the target time runs within that
  // advance.
  c.advance(5);
  EXPECT_EQ(order, "atnowbxc");
  EXPECT_EQ(c.next_event_time(), kNever);
}

TEST(ClockEvents, AnEventSeesTheTimeItWasDueAt) {
  Clock c;
  std::vector<Ticks> seen;
  // Scheduled out of order on purpose. Each callback reads the clock while it runs and must see
  // its own due time, not the target of 100.
  for (Ticks at : {7u, 3u, 9u}) c.schedule_at(at, [&] { seen.push_back(c.now()); });
  c.advance_to(100);
  EXPECT_EQ(seen, (std::vector<Ticks>{3, 7, 9}));
}

TEST(ClockEvents, CancelStopsOnlyThePendingEventItNames) {
  Clock c;
  int ran = 0, other = 0;
  auto a = c.schedule_at(10, [&] { ++ran; });
  EXPECT_TRUE(c.pending(a));
  c.cancel(a);
  EXPECT_FALSE(c.pending(a));
  // The freed slot is used again: the stale id must not reach the new event.
  auto b = c.schedule_at(10, [&] { ++other; });
  EXPECT_NE(a, b);
  c.cancel(a);
  EXPECT_TRUE(c.pending(b));
  // Id 0 names no event, so cancelling it must leave b pending.
  c.cancel(0);
  c.advance_to(10);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(other, 1);
  EXPECT_FALSE(c.pending(b));
  c.cancel(b);  // already run: nothing happens

  // An event cancelling itself, or one that already ran, while it runs changes nothing.
  Clock::EventId self = 0;
  int later = 0;
  // The callback captures self by reference because the id is only known once schedule_at returns.
  // By the time it runs, its own event no longer counts as pending.
  self = c.schedule_at(20, [&] {
    EXPECT_FALSE(c.pending(self));
    c.cancel(self);
    c.schedule_at(21, [&] { ++later; });
  });
  c.advance_to(30);
  EXPECT_EQ(later, 1);
}

TEST(ClockEvents, ManyCancelledTimeOutsLeaveTheRestInOrder) {
  Clock c;
  std::vector<int> order;
  std::vector<Clock::EventId> timeouts;
  // Each round adds a far time-out and a near event. Near events fall due in reverse: i = 499 at
  // 501 first, i = 0 at 1000 last.
  for (int i = 0; i < 500; ++i) {
    timeouts.push_back(c.schedule_at(1'000'000 + static_cast<Ticks>(i), [&] { order.push_back(-1); }));
    c.schedule_at(static_cast<Ticks>(1000 - i), [&order, i] { order.push_back(i); });
  }
  for (auto id : timeouts) c.cancel(id);
  // Goes past every time-out, so one that survived its cancel would push -1 and break the size
  // check.
  c.advance_to(2'000'000);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], 499 - i);
}

TEST(ClockEvents, ACopyRunsItsOwnCopiesOfThePendingEvents) {
  Clock c;
  std::vector<std::string> log;
  std::array<char, 300> big{};  // beyond the slot's own storage
  big[299] = 'z';
  // The log is captured by reference, so the original and the copied clock write to the same
  // vector. The tag and the array are captured by value and must be copied along with the event.
  c.schedule_at(10, [&log, tag = std::string("small")] { log.push_back(tag); });
  c.schedule_at(20, [&log, big] { log.push_back(std::string(1, big[299])); });
  auto gone = c.schedule_at(30, [&log] { log.push_back("cancelled"); });
  c.cancel(gone);
  c.advance_to(5);

  // Taken at time 5 with two events pending. Running the original to 100 must not use up the
  // copy's events.
  Clock copy(c);
  c.advance_to(100);
  EXPECT_EQ(log, (std::vector<std::string>{"small", "z"}));
  log.clear();
  EXPECT_EQ(copy.now(), 5u);
  EXPECT_EQ(copy.next_event_time(), 10u);
  copy.advance_to(100);
  EXPECT_EQ(log, (std::vector<std::string>{"small", "z"}));

  Clock assigned;
  assigned.schedule_at(1, [&log] { log.push_back("overwritten"); });
  // Assignment replaces the target's queue, so its own event at 1 is dropped.
  assigned = copy;  // nothing pending any more
  log.clear();
  assigned.advance_to(1000);
  EXPECT_TRUE(log.empty());
}

TEST(ClockActivity, EachKindKeepsTheUnionOfItsIntervalsInOrder) {
  // Spans are noted in the order listed, which need not be time order; kept is the expected merged
  // list, sorted by start. In the bridging case, 5 to 45 joins the first three spans into 0 to 50
  // and leaves 60 to 70 alone.
  struct Case {
    const char* what;
    std::vector<ActivitySpan> noted;
    std::vector<ActivitySpan> kept;
  };
  const Case cases[] = {
      {"apart", {{0, 10}, {20, 30}}, {{0, 10}, {20, 30}}},
      {"touching", {{0, 10}, {10, 30}}, {{0, 30}}},
      {"inside", {{0, 100}, {20, 30}}, {{0, 100}}},
      {"empty intervals are dropped", {{5, 5}, {9, 3}}, {}},
      {"an earlier one in a gap", {{0, 10}, {50, 60}, {20, 30}}, {{0, 10}, {20, 30}, {50, 60}}},
      {"an earlier one bridging several", {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {5, 45}},
       {{0, 50}, {60, 70}}},
      {"an earlier one before all", {{20, 30}, {40, 50}, {0, 5}}, {{0, 5}, {20, 30}, {40, 50}}},
      {"an earlier one reaching a later start", {{20, 30}, {0, 20}}, {{0, 30}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Clock c;
    for (const auto& s : k.noted) c.note_activity(Activity::Busy, s.begin, s.end);
    c.note_activity(Activity::Console, 0, 1000);  // other kinds stay apart
    EXPECT_EQ(c.activities(Activity::Busy), k.kept);
    EXPECT_EQ(c.activities(Activity::Console).size(), 1u);
    EXPECT_TRUE(c.activities(Activity::Transfer).empty());
  }
}

}  // namespace
}  // namespace vboard
