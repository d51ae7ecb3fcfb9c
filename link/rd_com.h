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
    // `termios` stands in for the port's tcgetattr/tcsetattr when given.
    explicit RdCOM(TermiosAccess* termios = nullptr) : hPORT(termios) {}

    // Bytes asked of the port per read: what a serial driver's input queue
    // commonly holds, well below the ring's size.
    static constexpr uint32_t kReadChunk = 4096;

    std::string CommPort;    // the port name shown on the selector, e.g. "COM1"
    std::string CommPortStr; // CommPort + ": baud=115200 parity=N data=8 stop=2"
    SerialPort hPORT;        // the open port, closed when none
    uint32_t NumberOfBytesReaded = 0;
    uint32_t BytesForSend = 0;
    uint8_t buf_send[kFrameBufferSize] = {};
    uint8_t buf_rec[kFrameBufferSize] = {};
};

} // namespace tarvex
