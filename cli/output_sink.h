#pragma once
// Standard output of tarvex-cli, buffered and written whole at each flush.

#include <string>
#include <string_view>

namespace tarvex::cli {

class OutputSink {
public:
    explicit OutputSink(int fd) : fd_(fd) {}
    ~OutputSink() { flush(); }
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Appends `text`; writes when much is buffered. Returns false once the
    // output is gone (a write failed, e.g. the pipe's reader ended).
    bool put(std::string_view text);
    // Writes everything buffered, waiting while the output is full. Returns
    // false once the output is gone.
    bool flush();
    bool broken() const { return broken_; }

private:
    int fd_;
    std::string buffer_;
    bool broken_ = false;
};

} // namespace tarvex::cli
