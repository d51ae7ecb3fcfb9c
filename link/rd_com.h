#pragma once
// The port record: everything that belongs to the one serial port a
// connection uses. The connection worker derives from it.

#include <cstdint>
#include <string>

#include "link/frame_writer.h"
#include "link/receive_ring.h"
#include "link/serial_port.h"

namespace tarvex {

class RdCOM : public ReceiveRing {
public:
    // Bytes asked of the port per read.
    static constexpr uint32_t kReadChunk = 10;

    std::u16string CommPort;    // the port name shown on the selector, e.g. "COM1"
    std::u16string CommPortStr; // CommPort + ": baud=115200 parity=N data=8 stop=2"
    SerialPort hPORT;           // the open port, closed when none
    ReadTimeouts TimeOuts;
    uint32_t NumberOfBytesWritten = 0;
    uint32_t NumberOfBytesReaded = 0;
    uint32_t BytesForSend = 0;
    uint8_t buf_send[kFrameBufferSize] = {};
    uint8_t buf_rec[kFrameBufferSize] = {};
};

} // namespace tarvex
