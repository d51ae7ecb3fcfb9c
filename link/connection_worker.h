#pragma once
// TARMCOM: the thread that owns one connection to the reader, from opening
// the port to closing it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/arm_view.h"
#include "link/rd_com.h"
#include "link/reply_lines.h"

namespace tarvex {

// Maps a port name such as u"COM1" to the device path to open.
using PortResolver = std::function<std::string(const std::u16string& port_name)>;

class TARMCOM : public RdCOM {
public:
    // `view` and `resolve` must outlive the worker.
    TARMCOM(ArmView& view, PortResolver resolve);
    // Requests a stop and waits for the thread, if one was started.
    ~TARMCOM();
    TARMCOM(const TARMCOM&) = delete;
    TARMCOM& operator=(const TARMCOM&) = delete;

    // Starts the thread "arm_com" at one priority step below normal. When a
    // predecessor is given, it is asked to stop and the new thread waits for
    // its end (and so for its port to close) before running Execute. A
    // worker asked to stop before Execute began never runs it.
    void start(std::unique_ptr<TARMCOM> predecessor = nullptr);

    // Asks the worker to end; it leaves its loop at the end of the current
    // pass. Does not wait. Call it before raising the run flag for a
    // successor, so that this worker cannot turn that flag black.
    void request_stop();

    // Waits until the thread has ended. Returns at once if it never started.
    void wait();

    // True once Execute has returned.
    bool finished() const;

    // Numbers and frames sstr, logs the frame text, purges the port and
    // writes the frame. A text whose frame would not fit buf_send (longer
    // than kMaxCommandLength, or than one character less for each digit of
    // the number past eight) is refused with a status line instead: nothing
    // is written and no number is used.
    void send_str(const std::u16string& sstr);

    // The thread body: open, configure, loop, close.
    void Execute();

    int32_t NumCommand = 0;

private:
    void take_byte(uint8_t b);
    void lost_port(int error);
    // Sleeps up to `ms`, waking early on a stop request.
    void pause(int ms);
    bool stop_requested() const;

    ArmView& view_;
    PortResolver resolve_;
    std::string device_;
    ReplyAssembler assembler_; // rec_line

    mutable std::mutex stop_mutex_; // guards stop_ and done_
    std::condition_variable stop_cv_;
    bool stop_ = false;
    bool done_ = false;

    std::thread thread_;
};

} // namespace tarvex
