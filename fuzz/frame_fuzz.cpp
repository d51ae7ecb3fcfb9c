// The frame builder on any command bytes and number: 0x01, ":", eight or
// more digits, a space, every byte of the command as given, ";" — or nothing
// at all when that would not fit the send buffer.

#include <string>

#include "link/frame_writer.h"
#include "fuzz/fuzz_input.h"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    int32_t number = 0;
    for (int i = 0; i < 4; ++i)
        number = static_cast<int32_t>((static_cast<uint32_t>(number) << 8) | in.byte());
    if (number < 0)
        number = -(number + 1);
    const std::string command = in.rest();

    static uint8_t buf[kFrameBufferSize];
    const std::string text = frame_text(number, command);
    const std::size_t n = frame_bytes(text, buf, sizeof buf);
    const std::string digits = std::to_string(number);
    const std::size_t width = std::max<std::size_t>(8, digits.size());
    // Start byte, ":", the number, " ", the command and ";": with eight
    // digits the longest command is kMaxCommandLength, one less per digit
    // beyond.
    if (width + command.size() + 4 > kFrameBufferSize) {
        FUZZ_CHECK(n == 0);
        return 0;
    }
    FUZZ_CHECK(command.size() <= kMaxCommandLength);
    FUZZ_CHECK(n == 1 + 1 + width + 1 + command.size() + 1);
    FUZZ_CHECK(buf[0] == 0x01 && buf[1] == ':');
    for (std::size_t i = 0; i < width; ++i)
        FUZZ_CHECK(buf[2 + i] >= '0' && buf[2 + i] <= '9');
    FUZZ_CHECK(std::string(reinterpret_cast<char*>(buf) + 2 + width - digits.size(),
                           digits.size()) == digits);
    FUZZ_CHECK(buf[2 + width] == ' ');
    for (std::size_t i = 0; i < command.size(); ++i)
        FUZZ_CHECK(buf[3 + width + i] == static_cast<uint8_t>(command[i]));
    FUZZ_CHECK(buf[n - 1] == ';');
    return 0;
}
