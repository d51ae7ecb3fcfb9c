// Any bytes, split into reads at any points, pass through the receive ring
// and the line assembler exactly as the worker does. A completed line ends
// with ";" (its only ";") or is a piece of kMaxLine bytes, holds no byte
// below 0x10, and the lines do not
// depend on where the reads were split (up to the worker's read size).

#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "link/rd_com.h"
#include "link/receive_ring.h"
#include "link/reply_lines.h"

using namespace tarvex;

namespace {

std::vector<std::string> lines_of(const uint8_t* data, std::size_t size,
                                     const std::vector<std::size_t>& splits) {
    static auto ring = std::make_unique<ReceiveRing>();
    ring->reset();
    ReplyAssembler assembler;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < size; ++i) {
        // Reads of any size up to the worker's.
        const std::size_t want = splits.empty() ? RdCOM::kReadChunk : splits[i % splits.size()];
        const std::size_t n = std::min(want, size - pos);
        for (std::size_t k = 0; k < n; ++k)
            ring->set_byte(data[pos + k]);
        pos += n;
        while (!ring->empty())
            if (auto line = assembler.take(ring->get_byte()))
                lines.push_back(*line);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::vector<std::size_t> splits;
    const std::size_t count = in.byte() % 8;
    for (std::size_t i = 0; i < count; ++i)
        splits.push_back(in.byte() % 2 ? in.byte() % 10 + 1 : (in.byte() * 16u) % RdCOM::kReadChunk + 1);
    const std::size_t head = size - in.left();

    const auto chunked = lines_of(data + head, size - head, splits);
    const auto whole = lines_of(data + head, size - head, {RdCOM::kReadChunk});
    FUZZ_CHECK(chunked == whole);
    for (const std::string& line : chunked) {
        // A whole line, or a piece of one past the bound (kMaxLine bytes).
        const bool piece =
            line.size() == ReplyAssembler::kMaxLine && line.find(';') == std::string::npos;
        FUZZ_CHECK(piece || (!line.empty() && line.back() == ';'));
        FUZZ_CHECK(piece || line.find(';') == line.size() - 1);
        for (char c : line)
            FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x10);
    }
    return 0;
}
