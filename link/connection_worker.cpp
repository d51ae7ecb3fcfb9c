#include "link/connection_worker.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "link/frame_writer.h"
#include "link/secret_mask.h"
#include "link/status_time.h"

namespace tarvex {

namespace {

std::u16string ascii(std::string_view s) {
    return std::u16string(s.begin(), s.end());
}

// One step below normal: the thread's nice value one higher than the
// process's.
void lower_priority() {
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 1);
}

} // namespace

TARMCOM::TARMCOM(ArmView& view, PortResolver resolve) : view_(view), resolve_(std::move(resolve)) {}

TARMCOM::~TARMCOM() {
    request_stop();
    wait();
}

void TARMCOM::start(std::unique_ptr<TARMCOM> predecessor) {
    if (predecessor)
        predecessor->request_stop();
    thread_ = std::thread([this, previous = std::move(predecessor)]() mutable {
        ::pthread_setname_np(::pthread_self(), "arm_com");
        lower_priority();
        if (previous) {
            previous->wait();
            previous.reset();
        }
        // Stopped before it began (connect clicked again meanwhile, or the
        // window closing): no need to open the port at all.
        if (stop_requested()) {
            std::lock_guard lock(stop_mutex_);
            done_ = true;
            return;
        }
        Execute();
    });
}

void TARMCOM::request_stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
}

void TARMCOM::wait() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool TARMCOM::finished() const {
    std::lock_guard lock(stop_mutex_);
    return done_;
}

bool TARMCOM::stop_requested() const {
    std::lock_guard lock(stop_mutex_);
    return stop_;
}

void TARMCOM::pause(int ms) {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void TARMCOM::send_str(const std::u16string& sstr) {
    // The limit is the frame's, not the command's: kMaxCommandLength holds
    // for eight digits, and each digit of a number past 99999999 leaves one
    // character less for the command.
    const std::u16string text = frame_text(NumCommand + 1, sstr);
    if (text.size() + 1 > sizeof buf_send) {
        view_.add_line(Log::Info, status_line(u"ARM Error command too long " +
                                              ascii(std::to_string(sstr.size()))));
        return;
    }
    ++NumCommand;
    view_.add_line(Log::Send, mask_secrets(text));
    hPORT.purge();
    BytesForSend = static_cast<uint32_t>(frame_bytes(text, buf_send, sizeof buf_send));
    NumberOfBytesWritten = static_cast<uint32_t>(hPORT.write(buf_send, BytesForSend));
}

void TARMCOM::take_byte(uint8_t b) {
    std::optional<std::u16string> line = assembler_.take(b);
    if (!line)
        return;
    view_.add_line(Log::Rec, *line);
    if (std::optional<std::u16string> uid = rec_id_uid(*line))
        view_.set_uid(*uid);
}

void TARMCOM::lost_port(int error) {
    {
        // A worker already told to make way for a successor leaves the flag
        // to it: the operator may have asked for a new connection since.
        // Held across the store, so a stop request is either before it (no
        // black) or after it (the window's red comes later and stands).
        std::lock_guard lock(stop_mutex_);
        if (!stop_)
            view_.set_run_flag_black();
    }
    view_.port_failed(device_, error);
    view_.add_line(Log::Info, status_line(u"ARM Error " + CommPort));
}

void TARMCOM::Execute() {
    view_.clear_log(Log::Info);
    view_.add_line(Log::Info, status_line(u"arm port service start.."));
    view_.clear_log(Log::Send);
    view_.clear_log(Log::Rec);
    reset();
    assembler_.clear();

    CommPort = view_.port_caption();
    CommPortStr = CommPort + u": baud=115200 parity=N data=8 stop=2";
    device_ = resolve_ ? resolve_(CommPort) : std::string();

    const int open_error = device_.empty() ? ENOENT : hPORT.open(device_);
    if (open_error != 0) {
        lost_port(open_error);
    } else {
        TimeOuts = ReadTimeouts{100, 1, 1};
        hPORT.set_timeouts(TimeOuts);
        // The 4096-byte input queue and the ";" event character have no POSIX
        // counterpart; the driver's own queue is used as it is.
        hPORT.configure();
        view_.add_line(Log::Info, status_line(u"ARM Open " + CommPortStr));
        view_.port_opened(device_);
    }

    do {
        // A worker on its way out leaves a new request to its successor.
        if (view_.send_flag_red() && !stop_requested()) {
            send_str(view_.command_text());
            view_.set_send_flag_black();
        }
        const ReadResult got = hPORT.read(buf_rec, kReadChunk);
        NumberOfBytesReaded = static_cast<uint32_t>(got.count);
        for (uint32_t i = 0; i < NumberOfBytesReaded; ++i)
            set_byte(buf_rec[i]);
        while (!empty())
            take_byte(get_byte());
        if (got.gone) {
            lost_port(EIO);
            break;
        }
        // A full read means more is waiting: go straight on to the next one
        // so that a fast stream never outruns the driver's queue.
        if (NumberOfBytesReaded < kReadChunk)
            pause(20);
    } while (view_.run_flag_red() && !stop_requested());

    hPORT.close();
    view_.add_line(Log::Info, status_line(u"arm port service stop"));
    view_.connection_ended();
    std::lock_guard lock(stop_mutex_);
    done_ = true;
}

} // namespace tarvex
