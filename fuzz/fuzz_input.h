#pragma once
// Turns a fuzzer's bytes into the shapes the targets need.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex::fuzz {

// Reads from the front of the input; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::size_t left() const { return size_ - pos_; }

    // The rest as bytes.
    std::string rest() {
        std::string s;
        while (left() > 0)
            s += static_cast<char>(byte());
        return s;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace tarvex::fuzz

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            __builtin_trap();                                                                      \
    } while (0)
