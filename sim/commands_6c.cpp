// EPC Gen2 tag commands: labels, EPC and USER banks, Query/ACK, inventories.
// Word addresses, data words and tag numbers are hexadecimal; inventory
// parameters are decimal.

#include "sim/number_text.h"
#include "sim/reader_model.h"

namespace tarvex::sim {

namespace {

constexpr uint32_t kMaxInventoryParam = 65535;
constexpr uint32_t kMaxCycles = 1000000;

} // namespace

// Takes the tag number from parameter 0, which is why callers that write pass 1 to write_word() as
// the place of the address. An unknown number is answered with NO_TAG here, so callers do nothing
// on null.
Tag* ReaderModel::numbered_tag(const Command& cmd) {
    auto number = hex_param(cmd, 0, 0xFFFF);
    if (!number)
        return nullptr;
    Tag* tag = tags_.find_number(static_cast<uint16_t>(*number));
    if (!tag)
        error(cmd, "NO_TAG");
    return tag;
}

// Writes the word at parameters first (address) and first + 1 (value).
void ReaderModel::write_word(const Command& cmd, Tag& tag, bool user, std::size_t first) {
    const uint32_t words = static_cast<uint32_t>(user ? kUserWords : kEpcWords);
    auto addr = hex_param(cmd, first, 0xFFFF);
    if (!addr)
        return;
    auto value = hex_param(cmd, first + 1, 0xFFFF);
    if (!value)
        return;
    // Both parameters are parsed before this check, so a value that does not parse ends the
    // command even when the address is also out of range. Addresses count from 0, so the last
    // usable one is words - 1.
    if (*addr >= words) {
        error(cmd, "BAD_ADDRESS");
        return;
    }
    (user ? tag.user[*addr] : tag.epc[*addr]) = static_cast<uint16_t>(*value);
    ok(cmd);
}

// Sends the whole bank as one reply: the bank's name, then its words in address order.
void ReaderModel::read_words(const Command& cmd, const Tag& tag, bool user) {
    std::string body = user ? "USER" : "EPC";
    if (user) {
        for (uint16_t w : tag.user)
            body += " " + hex_word(w);
    } else {
        for (uint16_t w : tag.epc)
            body += " " + hex_word(w);
    }
    reply(cmd.number, body);
}

void ReaderModel::trov_init_label(const Command& cmd) {
    if (!want_params(cmd, 2))
        return;
    auto maker = hex_param(cmd, 0, 0xFFFF);
    if (!maker)
        return;
    auto number = hex_param(cmd, 1, 0xFFFF);
    if (!number)
        return;
    // Maker and number are both parsed by now, so a bad parameter cannot leave the tag with only
    // one of them changed.
    if (Tag* tag = field_tag(cmd)) {
        tag->maker = static_cast<uint16_t>(*maker);
        tag->number = static_cast<uint16_t>(*number);
        ok(cmd);
    }
}

void ReaderModel::trov_wr_data_epc(const Command& cmd) {
    if (!want_params(cmd, 2))
        return;
    // No tag number comes first in this form, so the address is parameter 0 and the value
    // parameter 1.
    if (Tag* tag = field_tag(cmd))
        write_word(cmd, *tag, false, 0);
}

void ReaderModel::trov_wr_data_user(const Command& cmd) {
    if (!want_params(cmd, 2))
        return;
    if (Tag* tag = field_tag(cmd))
        write_word(cmd, *tag, true, 0);
}

void ReaderModel::trov_rd_data_epc(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    if (Tag* tag = field_tag(cmd))
        read_words(cmd, *tag, false);
}

void ReaderModel::trov_rd_data_user(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    if (Tag* tag = field_tag(cmd))
        read_words(cmd, *tag, true);
}

void ReaderModel::query_ack(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    if (Tag* tag = field_tag(cmd))
        rec_id(cmd.number, 1, *tag);
}

// The three parameters are the tag number, the word address and the value.
void ReaderModel::trov_curr_wr_data_epc(const Command& cmd) {
    if (!want_params(cmd, 3))
        return;
    if (Tag* tag = numbered_tag(cmd))
        write_word(cmd, *tag, false, 1);
}

void ReaderModel::trov_curr_wr_data_user(const Command& cmd) {
    if (!want_params(cmd, 3))
        return;
    if (Tag* tag = numbered_tag(cmd))
        write_word(cmd, *tag, true, 1);
}

void ReaderModel::trov_curr_rd_data_epc(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    if (Tag* tag = numbered_tag(cmd))
        read_words(cmd, *tag, false);
}

void ReaderModel::trov_curr_rd_data_user(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    if (Tag* tag = numbered_tag(cmd))
        read_words(cmd, *tag, true);
}

void ReaderModel::trov_epc_inventory_time(const Command& cmd) {
    if (!want_params(cmd, 3))
        return;
    // The values are checked for range and then dropped; the stream is started without them.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!dec_param(cmd, i, kMaxInventoryParam))
            return;
    }
    // No cycle count is passed here, and the text is empty; the counted inventory below passes
    // both.
    start_stream(cmd, std::nullopt, {});
}

void ReaderModel::trov_epc_inventory_n_time(const Command& cmd) {
    if (!want_params(cmd, 4))
        return;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!dec_param(cmd, i, kMaxInventoryParam))
            return;
    }
    auto cycles = dec_param(cmd, 3, kMaxCycles);
    if (!cycles)
        return;
    // dec_param() is given only an upper limit, so a count of zero has to be turned away here.
    if (*cycles == 0) {
        error(cmd, "BAD_PARAMETER");
        return;
    }
    // The text is the total over all cycles: 10 cycles with 4 tags give "40". Widening to 64 bits
    // before the multiplication matters where size_t has 32 bits, since 1000000 cycles with 5000
    // tags already make 5000000000.
    start_stream(cmd, *cycles, std::to_string(uint64_t{*cycles} * tags_.size()));
}

} // namespace tarvex::sim
