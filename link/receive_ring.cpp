/*
 * Advances an index before touching its slot, so equal indices mean empty and slot 0 is reached
 * only by wrapping.
 */
#include "link/receive_ring.h"

namespace tarvex {

void ReceiveRing::set_byte(uint8_t b) {
    if (++cn_set > kLastSlot)
        cn_set = 0;
    circ_buf[cn_set] = b;
}

uint8_t ReceiveRing::get_byte() {
    if (cn_get == cn_set)
        return 0;
    if (++cn_get > kLastSlot)
        cn_get = 0;
    const uint8_t b = circ_buf[cn_get];
    circ_buf[cn_get] = 0;
    return b;
}

} // namespace tarvex
