#pragma once
// The receive ring: every byte read from the port passes through it on its
// way to the reply-line assembler. Owned and used by the worker thread only.

#include <cstdint>

namespace tarvex {

class ReceiveRing {
public:
    static constexpr int32_t kLastSlot = 20000;

    // Appends b after the slot written last; the index wraps from 20000 to 0.
    // There is no overrun check: a writer more than 20000 bytes ahead of the
    // reader overwrites unread bytes.
    void set_byte(uint8_t b);

    // Removes and returns the oldest byte and zeroes its slot. Returns 0 and
    // changes nothing when the ring is empty; since 0 is also an ordinary
    // byte, callers test emptiness with empty().
    uint8_t get_byte();

    bool empty() const { return cn_get == cn_set; }
    // Both indices to 0: the next byte lands in slot 1.
    void reset() { cn_set = cn_get = 0; }

    uint8_t circ_buf[kLastSlot + 1] = {};
    int32_t cn_set = 0; // index of the slot written last
    int32_t cn_get = 0; // index of the slot read last
};

} // namespace tarvex
