#include "link/connection_worker.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "link/frame_writer.h"
#include "link/read_gather.h"
#include "link/secret_mask.h"
#include "link/status_time.h"

namespace tarvex {

namespace {

// One step below normal: the thread's nice value one higher than the
// process's.
void lower_priority() {
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 1);
}

// "U+" and at least four upper-case hex digits.
std::string code_point(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04" PRIX32, static_cast<uint32_t>(c));
    return buf;
}

// A frame's time on the line: 11 bits a byte at 115200 baud, twice over
// for a driver that is slower than it says.
std::chrono::microseconds line_time(std::size_t bytes) {
    return std::chrono::microseconds(bytes * 2 * 11 * 1000000 / 115200);
}

// Now on both clocks, as a line's moment of arrival.
void stamp_now(int64_t& wall_ms, int64_t& steady_ns) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    wall_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
}

// `log`'s line `text`, stamped now.
LineAdded line_now(Log log, std::string text) {
    LineAdded added{log, std::move(text)};
    stamp_now(added.wall_ms, added.steady_ns);
    return added;
}

} // namespace

TARMCOM::TARMCOM(Mailbox& mailbox, EventSink& events, uint64_t connection, std::string port_name,
                 PortResolver resolve, TermiosAccess* termios, std::chrono::milliseconds gather,
                 std::chrono::milliseconds stream_gather, std::chrono::milliseconds stream_gap)
    : RdCOM(termios), mailbox_(mailbox), events_(events), connection_(connection),
      resolve_(std::move(resolve)), gather_(gather),
      stream_gather_(stream_gather), stream_gap_(stream_gap) {
    CommPort = std::move(port_name);
}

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
        Execute();
        done_ = true;
    });
}

void TARMCOM::request_stop() {
    stop_ = true;
    mailbox_.wake();
}

void TARMCOM::wait() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool TARMCOM::leaving() const {
    return stop_.load() || !mailbox_.wanted(connection_);
}

void TARMCOM::info(std::string_view message) {
    events_.push(line_now(Log::Info, status_line(message)));
}

bool TARMCOM::send_str(const Mailbox::Command& command) {
    if (command.refused != 0) {
        // It has no byte on the wire: any stand-in would be another command.
        info("ARM Error command character " + code_point(command.refused));
        return true;
    }
    // A ";" or a control byte would put a second frame, or a broken one,
    // on the line: refused as a character that cannot be sent.
    if (const std::size_t at = unsendable_at(command.bytes); at != std::string_view::npos) {
        info("ARM Error command character " +
             code_point(static_cast<unsigned char>(command.bytes[at])));
        return true;
    }
    // The limit is the frame's, not the command's: kMaxCommandLength holds
    // for eight digits, and each digit of a number past 99999999 leaves one
    // character less for the command.
    const std::string text = frame_text(NumCommand + 1, command.bytes);
    if (text.size() + 1 > sizeof buf_send) {
        info("ARM Error command too long " + std::to_string(command.bytes.size()));
        return true;
    }
    if (!hPORT.is_open())
        return true;
    BytesForSend = static_cast<uint32_t>(frame_bytes(text, buf_send, sizeof buf_send));
    const auto deadline = std::chrono::steady_clock::now() + kWriteGrace + line_time(BytesForSend);
    // A stop that came before this write is the last pass's own: its
    // command still goes out, bounded by the deadline. A stop that comes
    // during the write cuts it short.
    const Interrupt stop = leaving() ? Interrupt{}
                                     : Interrupt{mailbox_.wake_fd(), [this] { mailbox_.clear_wake(); },
                                                 [this] { return leaving(); }};
    switch (hPORT.write(buf_send, BytesForSend, deadline, stop)) {
    case WriteResult::Done:
        ++NumCommand;
        events_.push(line_now(Log::Send, mask_secrets(text)));
        return true;
    case WriteResult::Failed:
        lost_port(EIO);
        break;
    case WriteResult::TimedOut:
        lost_port(ETIMEDOUT);
        break;
    case WriteResult::Cancelled:
        break; // the worker is on its way out
    }
    // The frame did not go out whole (what is still queued is discarded at
    // close): the command waits for the next connection as any queued
    // command does.
    return !mailbox_.put_back(command);
}

void TARMCOM::take_byte(uint8_t b) {
    std::optional<std::string> line = assembler_.take(b);
    if (!line)
        return;
    ++lines_taken_;
    // A piece of an overlong line is no reply: it gives no UID.
    const bool cut = assembler_.cut();
    std::optional<std::string> uid = cut ? std::nullopt : rec_id_uid(*line);
    // Stamped with the read that brought its last byte, however long the
    // events then wait to be taken. A reader may echo a command: the
    // write-enable code in it is hidden from everything that shows or keeps
    // the line.
    events_.push(LineAdded{Log::Rec, mask_secrets(*line), read_wall_ms_, read_steady_ns_, cut});
    if (uid)
        events_.push(UidFound{std::move(*uid)});
}

void TARMCOM::lost_port(int error) {
    lost_ = true;
    events_.push(PortFailed{connection_, device_, error,
                            error == EBUSY ? hPORT.busy_holder() : std::string()});
    info("ARM Error " + CommPort);
}

void TARMCOM::open_port() {
    int open_error = device_.empty() ? ENOENT : hPORT.open(device_);
    if (open_error == 0) {
        // The 4096-byte input queue and the ";" event character have no
        // POSIX counterpart; the driver's own queue is used as it is.
        open_error = hPORT.configure();
        if (open_error != 0)
            hPORT.close(); // and its old settings are back
    }
    if (open_error != 0) {
        lost_port(open_error);
        return;
    }
    // Bytes from before this connection are not replies to it.
    hPORT.purge();
    // The event before its status line, as for a failed port: a window
    // that shows the line knows the state.
    events_.push(PortOpened{connection_, device_});
    info("ARM Open " + CommPortStr);
}

void TARMCOM::Execute() {
    events_.push(LogCleared{Log::Info});
    info("arm port service start..");
    events_.push(LogCleared{Log::Send});
    events_.push(LogCleared{Log::Rec});
    reset();
    assembler_.clear();
    lost_ = false;

    CommPortStr = CommPort + ": baud=115200 parity=N data=8 stop=2";
    device_ = resolve_ ? resolve_(CommPort) : std::string();

    // Replaced before it began (connect clicked again meanwhile): the
    // successor opens the port, and takes the waiting command.
    if (!mailbox_.replaced(connection_))
        open_port();

    // Without a wake-up descriptor only the port can wake the worker: look
    // at the mailbox every 20 ms instead.
    const int idle_ms = mailbox_.wake_fd() >= 0 ? -1 : 20;
    ReadGather gather(gather_, stream_gather_, stream_gap_);
    for (bool first = true;; first = false) {
        // The first pass takes a waiting command whatever the moment of a
        // stop; after that a worker on its way out leaves new requests to
        // its successor.
        if (first ? !mailbox_.replaced(connection_) : !leaving()) {
            if (std::optional<Mailbox::Command> command = mailbox_.take_command()) {
                if (send_str(*command))
                    events_.push(CommandTaken{command->request});
            }
        }
        if (lost_ || leaving())
            break;

        // While gathering only the mailbox wakes the worker; the bytes that
        // come meanwhile are read when the gather ends.
        if (!gather.read_due(ReadGather::Clock::now())) {
            pollfd p[2] = {{gather.watch_port() ? hPORT.fd() : -1, POLLIN, 0},
                           {mailbox_.wake_fd(), POLLIN, 0}};
            if (::poll(p, 2, gather.wait_ms(ReadGather::Clock::now(), idle_ms)) < 0 &&
                errno != EINTR) {
                lost_port(errno);
                break;
            }
            if (p[1].revents & POLLIN)
                mailbox_.clear_wake();
            if (p[0].revents == 0 && !gather.read_due(ReadGather::Clock::now()))
                continue;
        }
        const ReadResult got = hPORT.read(buf_rec, kReadChunk);
        stamp_now(read_wall_ms_, read_steady_ns_);
        const ReadGather::Clock::time_point read_at = ReadGather::Clock::now();
        const uint64_t lines_before = lines_taken_;
        NumberOfBytesReaded = static_cast<uint32_t>(got.count);
        for (uint32_t i = 0; i < NumberOfBytesReaded; ++i)
            set_byte(buf_rec[i]);
        while (!empty())
            take_byte(get_byte());
        // The next gather depends on whether this read ended a line.
        if (lines_taken_ != lines_before)
            gather.line(read_at);
        gather.read(got.count, read_at);
        if (got.gone) {
            lost_port(EIO);
            break;
        }
    }

    hPORT.close();
    info("arm port service stop");
    events_.push(ConnectionEnded{connection_});
}

} // namespace tarvex
