#include "cli/output_sink.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace tarvex::cli {

namespace {
constexpr std::size_t kFlushAt = 64 * 1024;
}

bool OutputSink::put(std::string_view text) {
    if (broken_)
        return false;
    buffer_ += text;
    return buffer_.size() < kFlushAt || flush();
}

bool OutputSink::flush() {
    std::size_t done = 0;
    while (!broken_ && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (!(n < 0 && errno == EINTR)) {
            broken_ = true;
        }
    }
    buffer_.clear();
    return !broken_;
}

} // namespace tarvex::cli
