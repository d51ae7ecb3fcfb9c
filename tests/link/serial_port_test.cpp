/*
 * Runs SerialPort against pseudo-terminals, with PtyPair holding the far end. A port is opened,
 * which claims the device for one user, then configured to raw 115200 8N2, used for reads and
 * writes, and closed, which puts the earlier settings back. A fake TermiosAccess stands in where a
 * pty lacks a driver setting, and the settings check is also tested on termios values built by
 * hand. Reads do not wait for input, so tests that expect bytes first give them time to arrive or
 * read in a loop.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <linux/serial.h>

#include "tests/support/holding_child.h"
#include "tests/support/pty_pair.h"
#include "link/serial_port.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PtyPair;

TEST(SerialPort, openFailsWithTheReasonAndLeavesNothingOpen) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array; the table
    // below uses the resulting name.
    char tmpl[] = "/tmp/tarvex-notatty-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Row {
        std::string path;
        int error;
    };
    // The first path fails because nothing is there. The second is a regular file, which exists
    // but is no terminal, so it must be turned down after it was found.
    for (const Row& row : {Row{"/dev/tarvex-no-such-port", ENOENT}, Row{tmpl, ENOTTY}}) {
        SerialPort port;
        EXPECT_EQ(port.open(row.path), row.error) << row.path;
        EXPECT_FALSE(port.is_open()) << row.path;
    }
    ::unlink(tmpl);
}

TEST(SerialPort, bytesFromBeforeTheOpenAreNotReadAfterThePurge) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), 0);
    ASSERT_EQ(port.configure(), 0);
    // Written once the port is open and configured, so it is purge that has to discard these
    // bytes.
    ASSERT_TRUE(pty.write("stale;"));
    // Gives the bytes time to reach the port's input queue; a purge that ran ahead of them would
    // leave "stale;" to be read.
    std::this_thread::sleep_for(20ms);
    port.purge();
    ASSERT_TRUE(pty.write("new;"));
    // The read returns at once with whatever is queued, so "new;" has to be there already.
    std::this_thread::sleep_for(20ms);
    uint8_t buf[16] = {};
    const ReadResult r = port.read(buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "new;");
}

TEST(SerialPort, secondOpenOfAPortInUseFailsUntilTheFirstCloses) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort first, second;
    ASSERT_EQ(first.open(pty.path()), 0);
    EXPECT_EQ(second.open(pty.path()), EBUSY);
    first.close();
    // The object whose open failed is used again: a failed attempt must leave it fit for another.
    EXPECT_EQ(second.open(pty.path()), 0);
}

// A program that opened the device without a lock would take the replies.
// Neither the lock nor TIOCEXCL (which does not stop root, and these tests
// may run as root) tells of it: the look through /proc does.
TEST(SerialPort, deviceHeldByAnotherProcessWithoutALockIsBusyNamingIt) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // The second argument is the name that busy_holder later shows in brackets after the PID.
    test::HoldingChild child(pty.path(), "holder");
    ASSERT_TRUE(child.ok());
    SerialPort port;
    EXPECT_EQ(port.open(pty.path()), EBUSY);
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.busy_holder(), "PID " + std::to_string(child.pid()) + " (holder)");
    child.release();
    EXPECT_EQ(port.open(pty.path()), 0);
    // A successful open clears the holder found by the failed one, so an old name cannot be shown
    // for a port that is now free.
    EXPECT_EQ(port.busy_holder(), "");
}

TEST(SerialPort, lockOfThisProcessIsBusyWithNoOtherProcessNamed) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort first, second;
    ASSERT_EQ(first.open(pty.path()), 0);
    EXPECT_EQ(second.open(pty.path()), EBUSY);
    // The port is busy all the same, but the holder text is for other processes, and here the lock
    // belongs to this one.
    EXPECT_EQ(second.busy_holder(), "");
}

TEST(SerialPort, configureSetsRaw115200EightDataTwoStopNoFlowControl) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), 0);
    ASSERT_EQ(port.configure(), 0);
    termios tio{};
    // Reads the settings back through the port's own descriptor, so it sees what the driver took
    // and not what was asked for.
    ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
    // CSIZE is a field of several bits, so its value is compared; testing for a set bit would let
    // CS7 pass as well.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    // CLOCAL makes the port ignore the modem control lines, and CREAD turns the receiver on.
    EXPECT_TRUE(tio.c_cflag & CLOCAL);
    EXPECT_TRUE(tio.c_cflag & CREAD);
    // HUPCL is off so that the last close does not drop the modem control lines.
    EXPECT_FALSE(tio.c_cflag & (PARENB | CRTSCTS | HUPCL));
    EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL));
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
    // With both at zero a read returns at once, even with nothing queued.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST(SerialPort, closePutsBackTheSettingsThePortHadBefore) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    termios before{};
    {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test program.
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::tcgetattr(fd, &before), 0);
        ::close(fd);
    }
    // If the pty began with the raw settings, the comparison at the end would hold even when close
    // put nothing back.
    ASSERT_FALSE(is_raw_115200_8n2(before));
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), 0);
    ASSERT_EQ(port.configure(), 0);
    port.close();
    // The settings belong to the terminal and not to a descriptor, so a new open still shows what
    // close left there.
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    ::close(fd);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

// A driver with a closing wait of its own: the port sets it to none while
// open and puts the old value back at close; a driver without one (a pty
// answers ENOTTY) is opened as ever.
class ClosingWaitDriver : public TermiosAccess {
public:
    ClosingWaitDriver(int get_error, unsigned wait) : get_error_(get_error), wait_(wait) {}
    // Terminal settings go to the real pty, so open and configure work as usual; only the closing
    // wait is simulated.
    int get(int fd, termios& tio) override { return ::tcgetattr(fd, &tio) == 0 ? 0 : errno; }
    int set(int fd, const termios& tio) override {
        return ::tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
    }
    int get_closing_wait(int, unsigned& wait) override {
        // The value is filled in even when an error is returned. A port that ignored the error
        // would act on it, and the extra entry in sets would show that.
        wait = wait_;
        return get_error_;
    }
    int set_closing_wait(int, unsigned wait) override {
        sets.push_back(wait);
        // Kept so that a later query sees the value set last, as with a real driver.
        wait_ = wait;
        return 0;
    }
    std::vector<unsigned> sets;

private:
    const int get_error_;
    unsigned wait_;
};

TEST(SerialPort, closingWaitIsNoneWhileOpenAndPutBackAtClose) {
    struct Row {
        const char* name;
        int get_error;
        unsigned wait;
        std::vector<unsigned> sets;
    };
    // Only the first row expects changes: none while open, then the old 3000 at close. Where the
    // wait is already none there is nothing to change or put back. An error means the setting is
    // left alone, and opening and configuring still succeed.
    const Row rows[] = {
        {"thirty seconds", 0, 3000, {ASYNC_CLOSING_WAIT_NONE, 3000}},
        {"already none", 0, ASYNC_CLOSING_WAIT_NONE, {}},
        {"no such setting", ENOTTY, 3000, {}},
        {"refused", EINVAL, 3000, {}},
    };
    for (const Row& row : rows) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ClosingWaitDriver driver(row.get_error, row.wait);
        // Declared after the driver it points to, so the port is destroyed first and never
        // outlives it.
        SerialPort port(&driver);
        ASSERT_EQ(port.open(pty.path()), 0) << row.name;
        EXPECT_EQ(port.configure(), 0) << row.name;
        port.close();
        EXPECT_EQ(driver.sets, row.sets) << row.name;
    }
}

// Each row spoils one setting of a raw 115200 8N2 port.
struct SpoiltCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(termios&);
};

class SettingsReadBack : public ::testing::TestWithParam<SpoiltCase> {};

TEST_P(SettingsReadBack, anySettingThatDidNotTakeIsNoticed) {
    termios tio{};
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD | CS8 | CSTOPB;
    // Has to follow cfmakeraw, which in glibc sets VMIN to 1.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    // Shows that the unspoilt settings pass, so the failure below can come only from the one
    // change.
    ASSERT_TRUE(is_raw_115200_8n2(tio));
    GetParam().spoil(tio);
    EXPECT_FALSE(is_raw_115200_8n2(tio));
}

// The row for seven data bits clears CSIZE before setting CS7. On Linux the bits of CS7 are among
// those of CS8, so adding them alone would change nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadBack,
    ::testing::Values(
        SpoiltCase{"outputSpeed", [](termios& t) { ::cfsetospeed(&t, B9600); }},
        SpoiltCase{"inputSpeed", [](termios& t) { ::cfsetispeed(&t, B38400); }},
        SpoiltCase{"sevenDataBits", [](termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; }},
        SpoiltCase{"oneStopBit", [](termios& t) { t.c_cflag &= ~CSTOPB; }},
        SpoiltCase{"parity", [](termios& t) { t.c_cflag |= PARENB; }},
        SpoiltCase{"hardwareFlowControl", [](termios& t) { t.c_cflag |= CRTSCTS; }},
        SpoiltCase{"lineMode", [](termios& t) { t.c_lflag |= ICANON; }},
        SpoiltCase{"echo", [](termios& t) { t.c_lflag |= ECHO; }},
        SpoiltCase{"softwareFlowControl", [](termios& t) { t.c_iflag |= IXON; }},
        SpoiltCase{"crToLf", [](termios& t) { t.c_iflag |= ICRNL; }},
        SpoiltCase{"outputProcessing", [](termios& t) { t.c_oflag |= OPOST; }}),
    [](const auto& info) { return std::string(info.param.name); });

class SerialPortRead : public ::testing::Test {
protected:
    // A failed assertion here also keeps the test body from running, so no test reads from a port
    // that did not open.
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(port.open(pty.path()), 0);
        ASSERT_EQ(port.configure(), 0);
    }
    PtyPair pty;
    // Declared after pty, so the port closes while the far end still exists.
    SerialPort port;
    uint8_t buf[16] = {};
};

TEST_F(SerialPortRead, emptyLineReadsNothingAndIsNotGone) {
    const ReadResult r = port.read(buf, 10);
    EXPECT_EQ(r.count, 0u);
    // A count of zero has two meanings, a quiet line or a lost one, and this flag alone tells them
    // apart.
    EXPECT_FALSE(r.gone);
}

TEST_F(SerialPortRead, returnsAtMostNBytesAndLeavesTheRestQueued) {
    ASSERT_TRUE(pty.write("0123456789ABCDEF"));
    std::this_thread::sleep_for(20ms);
    ReadResult r = port.read(buf, 10);
    EXPECT_EQ(r.count, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "0123456789");
    // Six of the sixteen bytes are left, so asking for ten gives fewer without waiting for more.
    r = port.read(buf, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "ABCDEF");
}

TEST_F(SerialPortRead, closedPeerIsReportedAsGone) {
    pty.close_master();
    const ReadResult r = port.read(buf, 10);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.gone);
}

// Reads that do not wait for the port (as after a gather) race the bytes
// the driver hands over: one that lands between an empty read and the
// look at the port must not pass for a hang-up. Reads in a tight loop while
// the peer writes a byte at a time, so that many reads meet an arrival.
TEST_F(SerialPortRead, bytesArrivingDuringAnEmptyReadAreNotTakenForAHangUp) {
    constexpr int kBytes = 3000;
    std::thread peer([this] {
        for (int i = 0; i < kBytes; ++i) {
            if (!pty.write(std::string(1, static_cast<char>('a' + i % 26))))
                return;
            std::this_thread::sleep_for(100us);
        }
    });
    std::string got;
    // A limit on the whole loop, so that lost bytes make the test fail instead of hang.
    const auto until = Clock::now() + 10s;
    bool gone = false;
    while (got.size() < kBytes && !gone && Clock::now() < until) {
        const ReadResult r = port.read(buf, sizeof buf);
        got.append(reinterpret_cast<char*>(buf), r.count);
        gone = r.gone;
    }
    // Joined before the checks: a failed ASSERT returns at once, and destroying a thread that can
    // still be joined ends the whole program.
    peer.join();
    EXPECT_FALSE(gone) << "after " << got.size() << " bytes";
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kBytes));
    // The letters repeat every 26 bytes, so byte 27 must be 'b'. A lost or doubled byte shifts the
    // rest, and the first mismatch tells where.
    for (int i = 0; i < kBytes; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i)], 'a' + i % 26) << "byte " << i;
}

TEST_F(SerialPortRead, writeDeliversEveryByteToThePeer) {
    std::string big(3000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    std::string got;
    // The peer reads while the port writes; otherwise a full queue could hold up the write until
    // its deadline.
    std::thread reader([&] { got = pty.read(big.size(), 5s); });
    EXPECT_EQ(port.write(reinterpret_cast<const uint8_t*>(big.data()), big.size(),
                         Clock::now() + 5s),
              WriteResult::Done);
    // The thread fills got, so it may be compared only after the join.
    reader.join();
    EXPECT_EQ(got, big);
}

} // namespace
} // namespace tarvex
