// Card-side faults: each acts at its trigger only, leaves its neighbours alone and is counted.
#include <algorithm>
#include <functional>

#include "test_host.h"

namespace vboard::test {
namespace {

// Block i holds pattern(seed + i), so with the default seed the k-th block of a transfer, counted
// from 1, is pattern(k). blocks(3, 5) gives pattern(5), pattern(6) and pattern(7). The sum is cut
// to one byte and wraps past 255.
std::vector<std::vector<std::uint8_t>> blocks(unsigned n, std::uint8_t seed = 1) {
  std::vector<std::vector<std::uint8_t>> v;
  for (unsigned i = 0; i < n; ++i) v.push_back(pattern(static_cast<std::uint8_t>(seed + i)));
  return v;
}

// A sector that was never programmed reads as 512 bytes of 0xFF. Tests compare with it to prove
// that a failed block left nothing behind, and copy it as the base of a torn sector.
const std::vector<std::uint8_t> kErased(512, 0xFF);

// The card returns the first two bits of each data line inverted. Two bits on eight lines fill
// bytes 0 and 1, on four lines only byte 0, so the second 0x5A is needed at width 8 alone. A good
// answer turns 0x5A into 0xA5 and leaves the other bytes 0.
std::vector<std::uint8_t> bus_pattern(unsigned width) {
  std::vector<std::uint8_t> p(512, 0);
  p[0] = 0x5A;
  if (width == 8) p[1] = 0x5A;
  return p;
}

// One fault rule with the scenario that must trigger it. The rule text goes to the Host before
// anything runs, so commands sent during bring-up can count towards its trigger too.
struct Case {
  const char* rule;
  // False where the scenario needs to see the identification phase itself, or where the bring-up's
  // own commands would use up the rule.
  bool bring_up;  // start in tran at 4 bits, 20 MHz
  std::function<void(Host&)> run;
  // Expected firings over bring-up and run together. Even a count=always rule stays at 1 when its
  // scenario meets the trigger once, which also shows that the other traffic did not match.
  long fired = 1;
};

// Three CMD13s: the first and third answer well, the second shows the fault.
std::function<void(Host&)> second_of_three(bool (*good)(const Resp&), bool (*faulty)(const Resp&)) {
  // Captures by copy because the returned function lives on in kCases long after the two
  // parameters are gone. The argument 0x10000 carries relative card address 1 in its upper half,
  // where CMD13 expects it.
  return [=](Host& h) {
    EXPECT_TRUE(good(h.cmd(13, 0x10000)));
    EXPECT_TRUE(faulty(h.cmd(13, 0x10000)));
    EXPECT_TRUE(good(h.cmd(13, 0x10000)));
  };
}

const Case kCases[] = {
    {"cmd=13 nth=2 cmd-timeout", true,
     second_of_three([](const Resp& r) { return r.present; }, [](const Resp& r) { return !r.present; })},
    {"cmd=13 nth=2 cmd-crc", true,
     second_of_three([](const Resp& r) { return r.crc_ok; }, [](const Resp& r) { return r.present && !r.crc_ok; })},
    {"cmd=13 nth=2 cmd-index", true,
     second_of_three([](const Resp& r) { return r.index == 13; }, [](const Resp& r) { return r.index != 13; })},
    {"cmd=13 nth=2 cmd-end-bit", true,
     second_of_three([](const Resp& r) { return r.end_ok; }, [](const Resp& r) { return !r.end_ok; })},
    {"cmd=18 data-crc block=3", true,
     [](Host& h) {
       // Blocks count from 1 in a rule, so block=3 is b[2]. The block after it is good again: a
       // read goes on past a bad CRC, unlike a write.
       auto b = h.read(18, 0, 4);
       ASSERT_EQ(b.size(), 4u);
       EXPECT_TRUE(b[0].crc_ok && b[1].crc_ok && !b[2].crc_ok && b[3].crc_ok);
       h.cmd(12, 0);
       // The same read once more shows that the rule is spent. CMD12 has to come first, as CMD18
       // without a block count runs until it is stopped.
       for (const auto& x : h.read(18, 0, 4)) EXPECT_TRUE(x.crc_ok);
       h.cmd(12, 0);
     }},
    {"cmd=18 nth=2 data-timeout block=2", true,
     [](Host& h) {
       // The first CMD18 must deliver all three blocks: nth=2 counts commands, and block=2 applies
       // within the command that matched.
       EXPECT_EQ(h.read(18, 0, 3).size(), 3u);
       h.cmd(12, 0);
       auto b = h.read(18, 0, 3);
       // The list ends with the block that did not come, so two entries are returned for three
       // requested: one good, one marked not present.
       ASSERT_EQ(b.size(), 2u);
       EXPECT_TRUE(b[0].present);
       EXPECT_FALSE(b[1].present);
       h.cmd(12, 0);
     }},
    {"cmd=24 data-crc", true,
     [](Host& h) {
       // The address is in bytes, so 512 is sector 1. The card answers the block with a token, but
       // the status in it is negative and the sector stays erased.
       auto a = h.write(24, 512, blocks(1));
       ASSERT_EQ(a.size(), 1u);
       EXPECT_TRUE(a[0].token);
       EXPECT_FALSE(a[0].crc_status_ok);
       EXPECT_EQ(h.sector(Area::User, 1), kErased);
       // A rejected single-block write is over at once. The retry below can therefore start
       // without a CMD12.
       EXPECT_EQ(h.card->state(), CardState::Tran);
       a = h.write(24, 512, blocks(1));
       EXPECT_TRUE(a[0].crc_status_ok);
       EXPECT_EQ(h.sector(Area::User, 1), pattern(1));
     }},
    {"cmd=25 data-timeout block=2", true,
     [](Host& h) {
       // With no token for block 2 the card has dropped out of the transfer, so block 3 gets none
       // either. Block 1 was acknowledged before the fault and stays stored.
       auto a = h.write(25, 0, blocks(3));
       ASSERT_EQ(a.size(), 3u);
       EXPECT_TRUE(a[0].token && a[0].crc_status_ok);
       EXPECT_FALSE(a[1].token);
       EXPECT_FALSE(a[2].token);  // the rest of the transfer is ignored
       h.cmd(12, 0);
       EXPECT_EQ(h.sector(Area::User, 0), pattern(1));
       EXPECT_EQ(h.sector(Area::User, 1), kErased);
     }},
    {"time=48000000 data-crc", true,
     [](Host& h) {
       // The trigger is a time, not a command: the read before tick 48000000 is good, the first
       // one from that tick on fails, and the next is good again because the rule acts once.
       EXPECT_TRUE(h.read(17, 0, 1)[0].crc_ok);
       h.clock.advance_to(48'000'000);
       EXPECT_FALSE(h.read(17, 0, 1)[0].crc_ok);
       EXPECT_TRUE(h.read(17, 0, 1)[0].crc_ok);
     }},
    {"sectors=3-4 area=user dir=write data-crc count=always", true,
     [](Host& h) {
       // This read crosses sectors 3 and 4 as well, but the rule has dir=write. Had it matched,
       // count=always would push the firing count above the expected 1.
       auto r = h.read(18, 0, 6);  // reads are not touched
       for (const auto& b : r) EXPECT_TRUE(b.crc_ok);
       h.cmd(12, 0);
       // Block i lands in sector i, so a[3] is the first one in the range 3-4. Sector 4 is in the
       // range too but never becomes a second firing, since its block arrives after the card has
       // stopped listening.
       auto a = h.write(25, 0, blocks(6));
       ASSERT_EQ(a.size(), 6u);
       EXPECT_TRUE(a[2].crc_status_ok);
       EXPECT_FALSE(a[3].crc_status_ok);
       EXPECT_FALSE(a[4].token);  // the rest of the transfer is ignored after a bad block
       h.cmd(12, 0);
       EXPECT_EQ(h.sector(Area::User, 2), pattern(3));
       EXPECT_EQ(h.sector(Area::User, 3), kErased);
       // PARTITION_CONFIG 1 moves accesses to the first boot area. The same sector number 3 is
       // then written without a fault, because the rule names area=user.
       h.switch_byte(ext_csd::kPartitionConfig, 1);  // another area: not touched
       EXPECT_TRUE(h.write(24, 3 * 512, blocks(1))[0].crc_status_ok);
     }},
    {"cmd=13 r1-bits bits=0x80000", true,
     [](Host& h) {
       // 0x80000 is bit 19, the general error bit of R1. The first CMD13 carries it and the second
       // is clear.
       EXPECT_NE(h.status().value_or(0) & r1::kError, 0u);
       EXPECT_EQ(h.status().value_or(0) & r1::kError, 0u);
     }},
    {"cmd=17 r1-bits bits=0x80000000", true,
     [](Host& h) {
       // "this": ORed into the command's own response, and the data still come.
       h.storage->write(Area::User, 2, pattern(2).data());
       Resp r;
       auto b = h.read(17, 2 * 512, 1, &r);
       EXPECT_NE(r.payload & r1::kOutOfRange, 0u);
       ASSERT_EQ(b.size(), 1u);
       EXPECT_EQ(b[0].data, pattern(2));
       EXPECT_EQ(h.status().value_or(0) & r1::kOutOfRange, 0u);
     }},
    {"cmd=17 r1-bits bits=0x80000 when=next", true,
     [](Host& h) {
       // With when=next the CMD17 response itself is clean and the bit waits for the following
       // response, here the first CMD13. The second CMD13 shows that it was reported once.
       Resp r;
       h.read(17, 0, 1, &r);
       EXPECT_EQ(r.payload & r1::kError, 0u);
       EXPECT_NE(h.status().value_or(0) & r1::kError, 0u);
       EXPECT_EQ(h.status().value_or(0) & r1::kError, 0u);
     }},
    {"cmd=18 r1-bits bits=0x80000 when=cmd12", true,
     [](Host& h) {
       Resp r;
       h.read(18, 0, 2, &r);
       EXPECT_EQ(r.payload & r1::kError, 0u);
       // A CMD13 inside the transfer must not pick up or clear the waiting bit. It is held for
       // CMD12 and gone after it.
       EXPECT_EQ(h.status().value_or(0) & r1::kError, 0u);
       EXPECT_NE(h.cmd(12, 0).payload & r1::kError, 0u);
       EXPECT_EQ(h.status().value_or(0) & r1::kError, 0u);
     }},
    {"cmd=25 write-dropped block=2", true,
     [](Host& h) {
       // The host gets a good status for all three blocks, so the loss shows only in storage:
       // sector 1 is still erased between two stored neighbours.
       auto a = h.write(25, 0, blocks(3));
       for (const auto& x : a) EXPECT_TRUE(x.token && x.crc_status_ok);
       h.cmd(12, 0);
       EXPECT_EQ(h.sector(Area::User, 0), pattern(1));
       EXPECT_EQ(h.sector(Area::User, 1), kErased);
       EXPECT_EQ(h.sector(Area::User, 2), pattern(3));
     }},
    {"cmd=24 write-torn bytes=100", true,
     [](Host& h) {
       // Sector 4 ends as 100 new bytes followed by 412 bytes of 0xFF, although the card
       // acknowledged the whole block.
       auto a = h.write(24, 4 * 512, blocks(1));
       EXPECT_TRUE(a[0].crc_status_ok);
       auto s = h.sector(Area::User, 4);
       auto want = kErased;
       auto p = pattern(1);
       std::copy(p.begin(), p.begin() + 100, want.begin());
       EXPECT_EQ(s, want);
     }},
    {"sectors=11-11 area=user dir=read read-corrupt", true,
     [](Host& h) {
       // Neighbours 10 and 12 are filled as well, with different patterns, so a fault that hits
       // the wrong sector would be seen.
       for (std::uint64_t s = 10; s < 13; ++s) h.storage->write(Area::User, s, pattern(static_cast<std::uint8_t>(s)).data());
       // Writes the pattern that sector 11 already holds. This proves that dir=read ignores the
       // write and leaves the expected data unchanged.
       auto w = h.write(24, 11 * 512, {pattern(11)});  // writes are not touched
       EXPECT_TRUE(w[0].crc_status_ok);
       auto b = h.read(18, 10 * 512, 3);
       ASSERT_EQ(b.size(), 3u);
       EXPECT_EQ(b[0].data, pattern(10));
       EXPECT_NE(b[1].data, pattern(11));
       EXPECT_TRUE(b[1].crc_ok);  // wrong data, good CRC
       EXPECT_EQ(b[2].data, pattern(12));
       h.cmd(12, 0);
     }},
    {"cmd=25 power-cut block=3", true,
     [](Host& h) {
       // Leaves a non-default value in HS_TIMING, so that the check at the end can tell a real
       // loss of power from a card that merely went idle.
       h.switch_byte(ext_csd::kHsTiming, 1);
       auto a = h.write(25, 0, blocks(4));
       ASSERT_EQ(a.size(), 4u);
       EXPECT_TRUE(a[0].crc_status_ok && a[1].crc_status_ok);
       EXPECT_FALSE(a[2].token);
       EXPECT_EQ(h.sector(Area::User, 0), pattern(1));
       EXPECT_EQ(h.sector(Area::User, 1), pattern(2));
       EXPECT_EQ(h.sector(Area::User, 2), kErased);  // atomic: nothing of the cut block
       EXPECT_EQ(h.sector(Area::User, 3), kErased);
       EXPECT_EQ(h.card->state(), CardState::Idle);
       // After the cut the card is in Idle and must be identified again, so CMD12 gets no
       // response.
       EXPECT_FALSE(h.cmd(12, 0).present);
       // Brings the card up again on one line, since the bus width was lost with the power too.
       h.to_tran(1);
       EXPECT_EQ(h.ext_csd()[ext_csd::kHsTiming], 0u);  // E_P lost
     }},
    {"write-block=2 power-cut mode=torn", true,
     [](Host& h) {
       // write-block counts blocks across commands: this CMD24 is block 1 and the next one is
       // block 2.
       EXPECT_TRUE(h.write(24, 0, blocks(1))[0].crc_status_ok);
       auto a = h.write(24, 512, blocks(1, 9));
       EXPECT_FALSE(a[0].token);
       auto s = h.sector(Area::User, 1);
       auto want = kErased;
       auto p = pattern(9);
       // A torn cut leaves the first half of the block: 256 bytes of pattern(9), then 256 bytes
       // still erased.
       std::copy(p.begin(), p.begin() + 256, want.begin());
       EXPECT_EQ(s, want);
       EXPECT_EQ(h.sector(Area::User, 0), pattern(1));
       EXPECT_EQ(h.card->state(), CardState::Idle);
     }},
    {"cmd=25 nth=2 power-cut block=2 scope=board", true,
     [](Host& h) {
       std::string halted;
       // scope=board reports the cut through this callback. The first transfer must leave the text
       // empty, as the rule waits for the second CMD25.
       h.ctx.halt = [&](const std::string& why) { halted = why; };
       h.write(25, 0, blocks(3));
       h.cmd(12, 0);
       EXPECT_TRUE(halted.empty());
       // Starts at byte 4096, which is sector 8. Block 2 is therefore sector 9, the one the
       // message names.
       auto a = h.write(25, 8 * 512, blocks(3, 5));
       EXPECT_FALSE(a[1].token);
       EXPECT_EQ(halted, "power cut: the board lost power programming user sector 9");
       EXPECT_EQ(h.sector(Area::User, 8), pattern(5));
       EXPECT_EQ(h.sector(Area::User, 9), kErased);
       EXPECT_EQ(h.card->state(), CardState::Idle);
       // The callback holds a reference to the local string, while the Host outlives this
       // function. It must be replaced before the string goes away.
       h.ctx.halt = [](const std::string&) {};
     }},
    {"sectors=1 area=boot2 dir=write power-cut scope=board", true,
     [](Host& h) {
       // The stop names the area being programmed, not the one the power-up returns to.
       std::string halted;
       h.ctx.halt = [&](const std::string& why) { halted = why; };
       h.switch_byte(ext_csd::kPartitionConfig, 2);
       h.write(24, 512, blocks(1));
       EXPECT_EQ(halted, "power cut: the board lost power programming boot2 sector 1");
       h.ctx.halt = [](const std::string&) {};
     }},
    {"cmd=24 nth=2 busy-held ticks=24000", true,
     [](Host& h) {
       // Without the helper's waiting, the test can hand over each block itself and compare the
       // end of busy with the exact tick it started from.
       h.wait_busy = false;
       h.cmd(24, 0);
       Ticks at = h.clock.now();
       WriteAck a = h.card->write_block(pattern(1), h.bus, at);
       // The undisturbed first write gives the normal busy time. The second must be longer by
       // exactly the 24000 ticks of the rule.
       EXPECT_EQ(a.busy_until, at + EmmcCard::kBlockProgram + EmmcCard::kWriteBusy);
       h.clock.advance_to(a.busy_until);
       h.cmd(24, 512);
       at = h.clock.now();
       a = h.card->write_block(pattern(2), h.bus, at);
       EXPECT_EQ(a.busy_until, at + EmmcCard::kBlockProgram + EmmcCard::kWriteBusy + 24000);
       // Busy ends at busy_until itself: the line is still held one tick earlier and released on
       // that tick.
       h.clock.advance_to(a.busy_until - 1);
       EXPECT_TRUE(h.card->dat0_busy());
       h.clock.advance_to(a.busy_until);
       EXPECT_FALSE(h.card->dat0_busy());
     }},
    {"cmd=6 nth=2 busy-held ticks=forever", true,
     [](Host& h) {
       // The argument is mode 3 (write byte), index 0xB9 = 185 (HS_TIMING), value 1. It is the
       // second CMD6 because the 4-bit bring-up already sent one for the bus width.
       Resp r = h.cmd(6, 0x03B90100);
       EXPECT_TRUE(r.busy);
       EXPECT_EQ(h.card->busy_until(), kNever);
       h.clock.advance(kTicksPerSecond * 10);
       EXPECT_TRUE(h.card->dat0_busy());
     }},
    {"cmd=13 nth=2 card-removed", true,
     [](Host& h) {
       EXPECT_TRUE(h.status());
       EXPECT_TRUE(h.card->inserted());
       // The command that triggers the removal gets no answer itself, and from then on CMD0 and
       // the data lines are dead as well.
       EXPECT_FALSE(h.status());
       EXPECT_FALSE(h.card->inserted());
       EXPECT_FALSE(h.status());
       EXPECT_FALSE(h.cmd(0, 0).present);
       EXPECT_FALSE(h.card->read_block(h.bus, h.clock.now()).present);
     }},
    {"time=2400000 card-removed", false,
     [](Host& h) {
       // One tick before the trigger the card is still there, which pins the removal to the exact
       // tick.
       h.clock.advance_to(2'399'999);
       EXPECT_TRUE(h.card->inserted());
       h.clock.advance_to(2'400'000);  // no command needed
       EXPECT_FALSE(h.card->inserted());
     }},
    {"cmd6-rejected index=183", false,
     [](Host& h) {
       // Index 183 is BUS_WIDTH. A bring-up at 4 bits would send that switch and use up the rule,
       // so this starts on one line and sends the first one below.
       h.to_tran(1);
       h.switch_byte(ext_csd::kHsTiming, 1);
       EXPECT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
       h.switch_byte(ext_csd::kBusWidth, 2);
       EXPECT_NE(h.status().value_or(0) & r1::kSwitchError, 0u);
       // A rejected switch changes nothing: the card stays on one line until the second attempt is
       // accepted.
       EXPECT_EQ(h.card->bus_width(), 1u);
       h.switch_byte(ext_csd::kBusWidth, 2);
       EXPECT_EQ(h.card->bus_width(), 8u);
     }},
    {"cmd=6 nth=3 cmd6-rejected index=185 value=1", true,
     [](Host& h) {
       // The bring-up's BUS_WIDTH switch was CMD6 number 1.
       h.switch_byte(ext_csd::kHsTiming, 0);
       // CMD6 number 2 writes value 0 and passes. Number 3 matches count, index and value and is
       // refused, and number 4 passes with the same argument.
       EXPECT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
       h.switch_byte(ext_csd::kHsTiming, 1);
       EXPECT_NE(h.status().value_or(0) & r1::kSwitchError, 0u);
       h.switch_byte(ext_csd::kHsTiming, 1);
       EXPECT_EQ(h.status().value_or(0) & r1::kSwitchError, 0u);
     }},
    {"hs-fail", true,
     [](Host& h) {
       h.switch_byte(ext_csd::kHsTiming, 1);
       EXPECT_NE(h.status().value_or(0) & r1::kSwitchError, 0u);
       EXPECT_EQ(h.ext_csd()[ext_csd::kHsTiming], 0u);
       h.switch_byte(ext_csd::kHsTiming, 1);  // once: the next try succeeds
       EXPECT_EQ(h.ext_csd()[ext_csd::kHsTiming], 1u);
     }},
    {"bus-test-fail width=8", true,
     [](Host& h) {
       auto b8 = h.bus_test(8, 8, bus_pattern(8));
       ASSERT_TRUE(b8);
       EXPECT_TRUE(b8->crc_ok);
       // The rule names no byte, so a wrong value in either of the two pattern bytes is enough
       // here.
       EXPECT_FALSE(b8->data[0] == 0xA5 && b8->data[1] == 0xA5);
       auto b4 = h.bus_test(4, 4, bus_pattern(4));
       ASSERT_TRUE(b4);
       EXPECT_EQ(b4->data[0], 0xA5);
     }},
    // A wrong pattern is the chosen byte of the block inverted, at any width; the rest comes
    // back as the device returns it.
    {"bus-test-fail width=8 byte=1", true,
     [](Host& h) {
       auto b8 = h.bus_test(8, 8, bus_pattern(8));
       ASSERT_TRUE(b8);
       EXPECT_TRUE(b8->crc_ok);
       EXPECT_EQ(b8->data[0], 0xA5);
       // The correct 0xA5 inverted is 0x5A again, so this byte looks as if the card had returned
       // it unchanged. The 510 zeros after it show that nothing else was touched.
       EXPECT_EQ(b8->data[1], 0x5A);
       EXPECT_EQ(std::count(b8->data.begin() + 2, b8->data.end(), 0), 510);
       EXPECT_EQ(h.bus_test(8, 8, bus_pattern(8))->data[1], 0xA5);  // once
     }},
    {"bus-test-fail width=4 count=always", true,
     [](Host& h) {
       auto b4 = h.bus_test(4, 4, bus_pattern(4));
       ASSERT_TRUE(b4);
       EXPECT_EQ(b4->data[0], 0x5A);
       EXPECT_EQ(b4->data[1], 0x00);
     },
     1},
    {"bus-test-fail width=1 byte=3", true,
     [](Host& h) {
       auto b1 = h.bus_test(1, 1, std::vector<std::uint8_t>(512, 0));
       ASSERT_TRUE(b1);
       // One line: its first two bits (0, 0) come back inverted, then zeros; byte 3 inverted.
       EXPECT_EQ(b1->data[0], 0xC0);
       // Byte 3 is 0 in a correct answer, so inverting it gives 0xFF. Byte 2 next to it stays 0.
       EXPECT_EQ(b1->data[3], 0xFF);
       EXPECT_EQ(b1->data[2], 0x00);
     }},
    // Beyond the block the fault cannot act: the rule stays armed for a longer one.
    {"bus-test-fail byte=100", true,
     [](Host& h) {
       // A 64-byte block has no byte 100, so the answer is correct: two pattern bytes and 62
       // zeros. The total of one firing proves that this attempt was not counted.
       auto shortb = h.bus_test(8, 8, std::vector<std::uint8_t>(64, 0));
       ASSERT_TRUE(shortb);
       EXPECT_EQ(std::count(shortb->data.begin() + 2, shortb->data.end(), 0), 62);
       auto longb = h.bus_test(8, 8, bus_pattern(8));
       EXPECT_EQ(longb->data[100], 0xFF);
     }},
    {"bus-test-fail width=4 mode=crc", true,
     [](Host& h) {
       // The 8-bit test passes untouched because the rule asks for width=4. There the pattern is
       // right and only the CRC is bad, the opposite of the default mode.
       auto b8 = h.bus_test(8, 8, bus_pattern(8));
       EXPECT_TRUE(b8->crc_ok);
       auto b4 = h.bus_test(4, 4, bus_pattern(4));
       EXPECT_FALSE(b4->crc_ok);
       EXPECT_EQ(b4->data[0], 0xA5);
     }},
    // The bus-test pair: a line error on CMD19's block shows in the pattern CMD14 returns (the
    // device sends no CRC status for it); CMD14's own block can fail, be missing or be wrong.
    {"cmd=19 data-crc", true,
     [](Host& h) {
       // Runs the two halves by hand, as the write acknowledgement and the state between CMD19 and
       // CMD14 have to be checked separately.
       h.bus.width = 8;
       ASSERT_EQ(h.cmd(19, 0).data, DataPhase::BusTestWrite);
       h.clock.advance(600);
       WriteAck a = h.card->write_block(bus_pattern(8), h.bus, h.clock.now());
       EXPECT_FALSE(a.token);
       ASSERT_EQ(h.cmd(14, 0).data, DataPhase::BusTestRead);
       ReadBlock b = h.card->read_block(h.bus, h.clock.now());
       EXPECT_TRUE(b.crc_ok);
       EXPECT_EQ(b.data[0], 0x5A);  // the pattern came back not inverted: a failed test
       auto again = h.bus_test(8, 8, bus_pattern(8));
       EXPECT_EQ(again->data[0], 0xA5);
       EXPECT_EQ(again->data[1], 0xA5);
     }},
    {"cmd=14 data-crc", true,
     [](Host& h) {
       auto b = h.bus_test(8, 8, bus_pattern(8));
       ASSERT_TRUE(b && b->present);
       EXPECT_FALSE(b->crc_ok);
       EXPECT_EQ(b->data[0], 0xA5);
       EXPECT_TRUE(h.bus_test(8, 8, bus_pattern(8))->crc_ok);
     }},
    {"cmd=14 data-timeout", true,
     [](Host& h) {
       auto b = h.bus_test(4, 4, bus_pattern(4));
       ASSERT_TRUE(b);
       EXPECT_FALSE(b->present);
       // A block that does not come still ends CMD14. The card is back in Tran and can take the
       // next test at once.
       EXPECT_EQ(h.card->state(), CardState::Tran);
       EXPECT_TRUE(h.bus_test(4, 4, bus_pattern(4))->present);
     }},
    {"cmd=14 read-corrupt xor=0x0F", true,
     [](Host& h) {
       auto b = h.bus_test(4, 4, bus_pattern(4));
       EXPECT_TRUE(b->crc_ok);
       // The correct 0xA5 XOR 0x0F is 0xAA, and the CRC is good because it covers the changed
       // data.
       EXPECT_EQ(b->data[0], 0xAA);
     }},
    {"cmd=8 read-corrupt", true,
     [](Host& h) {
       auto blocks = h.read(8, 0, 1);
       ASSERT_EQ(blocks.size(), 1u);
       EXPECT_TRUE(blocks[0].crc_ok);
       EXPECT_EQ(blocks[0].data[0], 0xFF);  // EXT_CSD[0] is 0
     }},
    {"clock-ceiling mhz=22 count=always", true,
     [](Host& h) {
       // The ceiling itself is allowed: 20 and 22 MHz pass and 24 MHz fails. One command above the
       // limit makes one firing, even with count=always.
       EXPECT_TRUE(h.cmd(13, 0x10000).crc_ok);  // 20 MHz
       h.bus.clock_hz = 24'000'000;
       EXPECT_FALSE(h.cmd(13, 0x10000).crc_ok);
       h.bus.clock_hz = 22'000'000;
       EXPECT_TRUE(h.cmd(13, 0x10000).crc_ok);
     }},
    {"cmd1-busy polls=5", false,
     [](Host& h) {
       // identify returns the number of CMD1 polls until the card is ready: five busy answers and
       // then the ready one make 6. A result of 0, as in the entry with polls=never, means that it
       // gave up.
       EXPECT_EQ(h.identify(), 6u);
       EXPECT_EQ(h.identify(), 5u);  // once: the next power-up has the device's own busy (1 ms)
     }},
    {"cmd1-busy polls=never", false, [](Host& h) { EXPECT_EQ(h.identify(1000), 0u); }},
};

// Each rule gets its own Host, so counts, storage and clock start afresh. Its scenario checks the
// behaviour, and the loop then checks the bookkeeping in the plan and in the card's command log.
TEST(EmmcFaults, EachFiresAtItsTriggerOnlyAndIsCounted) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    Host h(small_geometry(), {}, c.rule);
    // Rule text that did not parse into exactly one rule stops the test here, before a scenario
    // runs without its fault.
    ASSERT_EQ(h.plan.rules().size(), 1u);
    if (c.bring_up) h.to_tran(4);
    // A fatal assertion inside a scenario returns from that function only, so the checks below
    // still run for the rule.
    c.run(h);
    // Rules are numbered from 1. The plan's log must have the same length, which means one entry
    // per firing and none from elsewhere.
    EXPECT_EQ(h.plan.fired(1), c.fired);
    EXPECT_EQ(static_cast<long>(h.plan.log().size()), c.fired);
    // The command log names the fault where it acted.
    bool logged = false;
    for (const auto& e : h.card->log().entries())
      for (const auto& f : e.faults) logged |= f == fault_kind_name(h.plan.rules()[0].kind);
    EXPECT_TRUE(logged);
  }
}

TEST(EmmcFaults, CountAlwaysKeepsActing) {
  Host h(small_geometry(), {}, "cmd=13 cmd-timeout count=always");
  h.to_tran(4);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.cmd(13, 0x10000).present);
  EXPECT_EQ(h.plan.fired(1), 5);
  Host two(small_geometry(), {}, "cmd=18 data-crc count=2");
  two.to_tran(4);
  for (int i = 0; i < 3; ++i) {
    auto b = two.read(18, 0, 1);
    // With count=2 the reads at i = 0 and 1 fail and the one at i = 2 is good.
    EXPECT_EQ(b[0].crc_ok, i == 2) << i;
    two.cmd(12, 0);
  }
  EXPECT_EQ(two.plan.fired(1), 2);
}

}  // namespace
}  // namespace vboard::test

namespace vboard::test {
namespace {

// A test arms faults between calls into a running board; the plan grows meanwhile.
TEST(EmmcFaults, RulesArmedWhileTheCardRunsAct) {
  Host h;
  h.to_tran(4);
  // Both rules match the same CMD18 and must act independently, one on its second block and the
  // other on the CMD12 that ends it.
  auto crc = h.plan.add("cmd=18 data-crc block=2");
  auto next = h.plan.add("cmd=18 r1-bits bits=0x80000 when=cmd12");
  ASSERT_TRUE(crc && next);
  // Sends the command without the read helper, so that the transfer is still open while more rules
  // are added.
  ASSERT_EQ(h.cmd(18, 0).data, DataPhase::Read);
  EXPECT_TRUE(h.card->read_block(h.bus, h.clock.now()).crc_ok);
  // CMD40 is not sent in this test, so these rules only make the plan grow. The two rules already
  // tied to the open transfer must still be found, and counted, afterwards.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.plan.add("cmd=40 cmd-timeout"));  // the rules move in memory
  h.clock.advance(100000);
  EXPECT_FALSE(h.card->read_block(h.bus, h.clock.now()).crc_ok);
  EXPECT_NE(h.cmd(12, 0).payload & r1::kError, 0u);
  EXPECT_EQ(h.plan.fired(*crc), 1);
  EXPECT_EQ(h.plan.fired(*next), 1);

  // A time rule can be armed on a running clock if its tick lies ahead. Advancing by exactly 1000
  // reaches it, with no command sent in between.
  auto gone = h.plan.add("time=" + std::to_string(h.clock.now() + 1000) + " card-removed");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(h.card->inserted());
  h.clock.advance(1000);
  EXPECT_FALSE(h.card->inserted());
  EXPECT_EQ(h.plan.fired(*gone), 1);
}

}  // namespace
}  // namespace vboard::test
