/*
 * Pushes bytes through a ReceiveRing and takes them back, checking slots, indices and order. Each
 * index names the slot used last, so a put or a get steps its index first and then touches the
 * slot, and equal indices mean an empty ring. The tests set the indices directly, which reaches
 * the wrap after slot 20000 without thousands of puts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "link/receive_ring.h"

namespace tarvex {
namespace {

struct RingCase {
    const char* name;
    // The first byte goes one slot past this: a start of 19999 puts 0x7E in slot 20000, and the
    // next two bytes in slots 0 and 1.
    int32_t set_start;
    int32_t get_start;
    std::vector<uint8_t> put;
    // Expected after all puts and then draining the ring.
    std::vector<int32_t> slots_written;
    int32_t end_index;
};

class RingIndices : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingIndices, bytesLandInTheTabledSlotsAndComeBackInOrder) {
    const RingCase& c = GetParam();
    auto ring = std::make_unique<ReceiveRing>();
    ring->cn_set = c.set_start;
    ring->cn_get = c.get_start;
    for (uint8_t b : c.put)
        ring->set_byte(b);
    // This has to come before the draining, since get_byte zeroes each slot it reads.
    for (std::size_t i = 0; i < c.put.size(); ++i)
        EXPECT_EQ(ring->circ_buf[c.slots_written[i]], c.put[i]) << "slot " << c.slots_written[i];
    std::vector<uint8_t> out;
    while (!ring->empty())
        out.push_back(ring->get_byte());
    EXPECT_EQ(out, c.put);
    EXPECT_EQ(ring->cn_set, c.end_index);
    EXPECT_EQ(ring->cn_get, c.end_index);
    for (int32_t slot : c.slots_written)
        EXPECT_EQ(ring->circ_buf[slot], 0) << "slot " << slot << " not zeroed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingIndices,
    ::testing::Values(
        RingCase{"afterResetFirstByteLandsInSlotOne", 0, 0, {0x41, 0x42, 0x43}, {1, 2, 3}, 3},
        RingCase{"writeIndexWrapsToSlotZero", 20000, 20000, {0x10, 0x11}, {0, 1}, 1},
        RingCase{"wrapOneBeforeTheEnd", 19999, 19999, {0x7E, 0x7F, 0x80}, {20000, 0, 1}, 1},
        RingCase{"zeroByteComesBackAsZero", 0, 0, {0x00, 0x05}, {1, 2}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveRing, getByteOnEmptyRingReturnsZeroAndKeepsIndices) {
    auto ring = std::make_unique<ReceiveRing>();
    ring->cn_set = ring->cn_get = 1234;
    // Planted in the very slot a get would step to, so a get that skipped the empty check would
    // return 0x55 and clear it.
    ring->circ_buf[1235] = 0x55;
    EXPECT_EQ(ring->get_byte(), 0);
    EXPECT_EQ(ring->cn_set, 1234);
    EXPECT_EQ(ring->cn_get, 1234);
    EXPECT_EQ(ring->circ_buf[1235], 0x55);
}

TEST(ReceiveRing, readIndexWrapsToSlotZeroWhenDataWaits) {
    auto ring = std::make_unique<ReceiveRing>();
    // One byte waits although cn_set is the smaller number, so emptiness has to be a test for
    // equality, not for order.
    ring->cn_get = 20000;
    ring->cn_set = 0;
    ring->circ_buf[0] = 0x99;
    EXPECT_FALSE(ring->empty());
    EXPECT_EQ(ring->get_byte(), 0x99);
    EXPECT_EQ(ring->cn_get, 0);
    EXPECT_TRUE(ring->empty());
}

} // namespace
} // namespace tarvex
