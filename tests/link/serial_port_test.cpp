#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/pty_pair.h"
#include "link/serial_port.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PtyPair;

TEST(SerialPort, openFailsWithTheReasonAndLeavesNothingOpen) {
    char tmpl[] = "/tmp/tarvex-notatty-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Row {
        std::string path;
        int error;
    };
    for (const Row& row : {Row{"/dev/tarvex-no-such-port", ENOENT}, Row{tmpl, ENOTTY}}) {
        SerialPort port;
        EXPECT_EQ(port.open(row.path), row.error) << row.path;
        EXPECT_FALSE(port.is_open()) << row.path;
    }
    ::unlink(tmpl);
}

TEST(SerialPort, secondOpenOfAPortInUseFailsUntilTheFirstCloses) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort first, second;
    ASSERT_EQ(first.open(pty.path()), 0);
    EXPECT_EQ(second.open(pty.path()), EBUSY);
    first.close();
    EXPECT_EQ(second.open(pty.path()), 0);
}

TEST(SerialPort, configureSetsRaw115200EightDataTwoStopNoFlowControl) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort port;
    ASSERT_EQ(port.open(pty.path()), 0);
    ASSERT_EQ(port.configure(), 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_TRUE(tio.c_cflag & CLOCAL);
    EXPECT_TRUE(tio.c_cflag & CREAD);
    EXPECT_FALSE(tio.c_cflag & (PARENB | CRTSCTS | HUPCL));
    EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL));
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

class SerialPortRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(port.open(pty.path()), 0);
        ASSERT_EQ(port.configure(), 0);
    }
    PtyPair pty;
    SerialPort port;
    uint8_t buf[16] = {};
};

TEST_F(SerialPortRead, emptyLineReturnsNothingAfterTheTotalTimeout) {
    const auto start = Clock::now();
    const ReadResult r = port.read(buf, 10);
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.count, 0u);
    EXPECT_FALSE(r.gone);
    EXPECT_GE(took, 10ms);
    EXPECT_LT(took, 200ms);
}

TEST_F(SerialPortRead, returnsAtMostNBytesAndLeavesTheRestQueued) {
    ASSERT_TRUE(pty.write("0123456789ABCDEF"));
    std::this_thread::sleep_for(20ms);
    ReadResult r = port.read(buf, 10);
    EXPECT_EQ(r.count, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "0123456789");
    r = port.read(buf, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "ABCDEF");
}

TEST_F(SerialPortRead, closedPeerIsReportedAsGone) {
    pty.close_master();
    const ReadResult r = port.read(buf, 10);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.gone);
}

TEST_F(SerialPortRead, writeDeliversEveryByteToThePeer) {
    std::string big(3000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] { got = pty.read(big.size(), 5s); });
    EXPECT_EQ(port.write(reinterpret_cast<const uint8_t*>(big.data()), big.size()), big.size());
    reader.join();
    EXPECT_EQ(got, big);
}

} // namespace
} // namespace tarvex
