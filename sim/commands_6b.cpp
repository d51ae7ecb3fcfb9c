// 18000-6B tag commands: UIDs, byte memory, control UID and arbitration.
// Memory addresses and data bytes are hexadecimal; bytes 00..07 hold the UID
// and cannot be written.

#include "sim/number_text.h"
#include "sim/reader_model.h"

#include <span>

namespace tarvex::sim {

namespace {

constexpr std::size_t kReadLength = 8; // bytes answered by one read
// The highest start address from which a whole read still fits in the tag's memory.
constexpr uint32_t kLastReadAddress = kByteMemorySize - kReadLength;

// An offset past the end gives an empty span, since subspan() must not be given one beyond size().
// The commands that end in a UID rely on this, as they do not check their parameter count first.
std::span<const std::string> words_from(const Command& cmd, std::size_t first) {
    std::span<const std::string> all(cmd.params);
    return first <= all.size() ? all.subspan(first) : std::span<const std::string>{};
}

} // namespace

void ReaderModel::read_bytes(const Command& cmd, const Tag& tag, uint32_t addr) {
    // Limiting the start address keeps addr + i inside the memory for the whole loop below.
    if (addr > kLastReadAddress) {
        error(cmd, "BAD_ADDRESS");
        return;
    }
    std::string body = "DATA " + hex_byte(static_cast<uint8_t>(addr));
    for (std::size_t i = 0; i < kReadLength; ++i)
        body += " " + hex_byte(tag.memory[addr + i]);
    reply(cmd.number, body);
}

void ReaderModel::write_bytes(const Command& cmd, Tag& tag, uint32_t addr,
                              const std::vector<uint8_t>& data) {
    // A write that ends exactly at the end of memory passes: with 8 bytes the last usable address
    // is kByteMemorySize - 8.
    if (addr + data.size() > kByteMemorySize) {
        error(cmd, "BAD_ADDRESS");
        return;
    }
    // Checking the start is enough: a write runs upward, so one that begins at kLockedBytes or
    // later cannot reach the UID bytes.
    if (addr < kLockedBytes) {
        error(cmd, "LOCKED");
        return;
    }
    std::copy(data.begin(), data.end(), tag.memory.begin() + addr);
    ok(cmd);
}

void ReaderModel::get_sngl_uid(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    if (Tag* tag = field_tag(cmd))
        rec_id(cmd.number, 1, *tag);
}

void ReaderModel::wr_sngl_uid(const Command& cmd) {
    if (!want_params(cmd, 2))
        return;
    auto addr = hex_param(cmd, 0, 0xFF);
    if (!addr)
        return;
    auto value = hex_param(cmd, 1, 0xFF);
    if (!value)
        return;
    if (Tag* tag = field_tag(cmd))
        write_bytes(cmd, *tag, *addr, {static_cast<uint8_t>(*value)});
}

void ReaderModel::rd_sngl_uid(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    auto addr = hex_param(cmd, 0, 0xFF);
    if (!addr)
        return;
    if (Tag* tag = field_tag(cmd))
        read_bytes(cmd, *tag, *addr);
}

void ReaderModel::wr8_sngl_uid(const Command& cmd) {
    if (!want_params(cmd, 1 + kReadLength))
        return;
    auto addr = hex_param(cmd, 0, 0xFF);
    if (!addr)
        return;
    // All eight bytes are parsed before the tag is touched, so a bad one leaves the memory as it
    // was instead of half written.
    std::vector<uint8_t> data;
    for (std::size_t i = 1; i <= kReadLength; ++i) {
        auto b = hex_param(cmd, i, 0xFF);
        if (!b)
            return;
        data.push_back(static_cast<uint8_t>(*b));
    }
    if (Tag* tag = field_tag(cmd))
        write_bytes(cmd, *tag, *addr, data);
}

// There is no want_params() here: every word after the address goes to parse_uid(), which decides
// whether together they form a UID.
void ReaderModel::rd_current_uid(const Command& cmd) {
    auto addr = hex_param(cmd, 0, 0xFF);
    if (!addr)
        return;
    Tag* tag = uid_tag(cmd, 1);
    if (!tag)
        return;
    read_bytes(cmd, *tag, *addr);
}

void ReaderModel::wr_current_uid(const Command& cmd) {
    auto addr = hex_param(cmd, 0, 0xFF);
    if (!addr)
        return;
    auto value = hex_param(cmd, 1, 0xFF);
    if (!value)
        return;
    // The UID follows the address and the value, so its words start at parameter 2; in
    // rd_current_uid() they start at 1.
    Tag* tag = uid_tag(cmd, 2);
    if (!tag)
        return;
    write_bytes(cmd, *tag, *addr, {static_cast<uint8_t>(*value)});
}

// Finds the tag whose UID is given by the words from `first` to the end. Both failures are
// answered here, so a caller that gets null must return without sending a reply of its own.
Tag* ReaderModel::uid_tag(const Command& cmd, std::size_t first) {
    const auto uid = parse_uid(words_from(cmd, first));
    if (!uid) {
        error(cmd, "BAD_PARAMETER");
        return nullptr;
    }
    Tag* tag = tags_.find_uid(*uid);
    if (!tag)
        error(cmd, "NO_TAG");
    return tag;
}

// Stores the UID without looking for a tag that has it. A text that does not parse leaves the
// earlier control UID in place.
void ReaderModel::load_control_uid(const Command& cmd) {
    auto uid = parse_uid(words_from(cmd, 0));
    if (!uid) {
        error(cmd, "BAD_PARAMETER");
        return;
    }
    control_uid_ = uid;
    ok(cmd);
}

void ReaderModel::get_control_uid(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    reply(cmd.number, "CONTROL_UID " + (control_uid_ ? "U" + uid_hex(*control_uid_) : "NONE"));
}

void ReaderModel::collision_arbitration(const Command& cmd) {
    if (!want_params(cmd, 3))
        return;
    auto wanted = dec_param(cmd, 0, 255);
    // The second and third parameters are only checked for range; their values have no effect on
    // the answer.
    if (!wanted || !dec_param(cmd, 1, 255) || !dec_param(cmd, 2, 255))
        return;
    if (*wanted == 0) {
        error(cmd, "BAD_PARAMETER");
        return;
    }
    // With 3 tags in the list and 5 wanted, records 1 to 3 are sent and the closing answer carries
    // 3. An empty list sends no record and answers 0.
    const std::size_t found = std::min<std::size_t>(*wanted, tags_.size());
    for (std::size_t i = 0; i < found; ++i)
        rec_id(cmd.number, i + 1, tags_.at(i));
    ok(cmd, std::to_string(found));
}

} // namespace tarvex::sim
