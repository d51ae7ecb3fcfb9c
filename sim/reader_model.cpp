/*
 * Runs commands and queues their answers as text lines. feed() lets the intake cut bytes into
 * items, and handle() answers bad frames and unknown keywords itself or calls the handler found in
 * the table. Handlers answer through helpers that all end in reply(), which appends to lines_
 * until take_lines() empties it. A handler can start a stream, but it advances only when the
 * caller pumps it, one tag line a call. Stream lines and command replies share the one queue, so
 * they leave in the order they were made.
 */
#include "sim/reader_model.h"

#include "sim/number_text.h"
#include "sim/reply_text.h"

#include <algorithm>

namespace tarvex::sim {

namespace {

constexpr std::string_view kNoNumber = "00000000";

} // namespace

// Maps keywords to handlers; a command without an entry here is answered as unknown. The table is
// built on the first call, and its keyword views point at string literals, so they stay valid.
const std::vector<ReaderModel::Entry>& ReaderModel::vocabulary() {
    static const std::vector<Entry> table = {
        {"VERSION", &ReaderModel::version},
        {"GET_TEMPERATURE", &ReaderModel::get_temperature},
        {"POWER_ON", &ReaderModel::power_on},
        {"POWER_OFF", &ReaderModel::power_off},
        {"SET_RF_KHZ", &ReaderModel::set_rf_khz},
        {"SET_ATT_OUT", &ReaderModel::set_att_out},
        {"SET_RF_LINE", &ReaderModel::set_rf_line},
        {"WG_MODE", &ReaderModel::wg_mode},
        {"SET_MODE", &ReaderModel::set_mode},
        {"ARM_GET_DEF_STRUCT", &ReaderModel::arm_get_def_struct},
        {"ARM_WR_EN", &ReaderModel::arm_wr_en},
        {"M_AUTO", &ReaderModel::m_auto},
        {"EPC_STOP", &ReaderModel::epc_stop},
        {"GET_SNGL_UID", &ReaderModel::get_sngl_uid},
        {"WR_SNGL_UID", &ReaderModel::wr_sngl_uid},
        {"RD_SNGL_UID", &ReaderModel::rd_sngl_uid},
        {"WR8_SNGL_UID", &ReaderModel::wr8_sngl_uid},
        {"RD_CURRENT_UID", &ReaderModel::rd_current_uid},
        {"WR_CURRENT_UID", &ReaderModel::wr_current_uid},
        {"LOAD_CONTROL_UID", &ReaderModel::load_control_uid},
        {"GET_CONTROL_UID", &ReaderModel::get_control_uid},
        {"COLLISION_ARBITRATION", &ReaderModel::collision_arbitration},
        {"TROV_INIT_LABEL", &ReaderModel::trov_init_label},
        {"TROV_WR_DATA_EPC", &ReaderModel::trov_wr_data_epc},
        {"TROV_WR_DATA_USER", &ReaderModel::trov_wr_data_user},
        {"TROV_RD_DATA_EPC", &ReaderModel::trov_rd_data_epc},
        {"TROV_RD_DATA_USER", &ReaderModel::trov_rd_data_user},
        {"F_TST_EPC_0_QUERY_ACK", &ReaderModel::query_ack},
        {"TROV_CURR_WR_DATA_EPC", &ReaderModel::trov_curr_wr_data_epc},
        {"TROV_CURR_WR_DATA_USER", &ReaderModel::trov_curr_wr_data_user},
        {"TROV_CURR_RD_DATA_EPC", &ReaderModel::trov_curr_rd_data_epc},
        {"TROV_CURR_RD_DATA_USER", &ReaderModel::trov_curr_rd_data_user},
        {"TROV_EPC_INVENTORY_TIME", &ReaderModel::trov_epc_inventory_time},
        {"TROV_EPC_INVENTORY_N_TIME", &ReaderModel::trov_epc_inventory_n_time},
    };
    return table;
}

ReaderModel::ReaderModel(const ModelOptions& options)
    : options_(options), tags_(options.tags, options.seed) {}

void ReaderModel::feed(std::string_view bytes) {
    std::vector<FrameItem> items;
    intake_.feed(bytes, items);
    for (const FrameItem& item : items)
        handle(item);
}

void ReaderModel::handle(const FrameItem& item) {
    if (const auto* f = std::get_if<FrameFault>(&item)) {
        reply(f->number, "ERROR BAD_FRAME " + f->reason);
        return;
    }
    const Command& cmd = std::get<Command>(item);
    const auto& table = vocabulary();
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const Entry& e) { return e.keyword == cmd.keyword; });
    if (it == table.end()) {
        // The keyword matched nothing and may hold any bytes, so it is masked and shortened before
        // it is repeated.
        reply(cmd.number, "ERROR UNKNOWN_COMMAND " + echo_token(cmd.keyword));
        return;
    }
    (this->*(it->handler))(cmd);
}

std::vector<std::string> ReaderModel::take_lines() {
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
}

// Resets the stream directly because stop_stream() would queue an END line. Lines already queued
// stay until take_lines(), and a loaded control UID is kept.
void ReaderModel::line_closed() {
    stream_.reset();
    intake_.clear();
    settings_.write_enabled = false;
}

void ReaderModel::reply(std::string_view number, std::string_view body) {
    std::string line = ":";
    line += number.empty() ? kNoNumber : number;
    line += ' ';
    line += body;
    line += ';';
    lines_.push_back(std::move(line));
}

void ReaderModel::ok(const Command& cmd, std::string_view value) {
    std::string body = "OK " + cmd.keyword;
    if (!value.empty()) {
        body += ' ';
        body += value;
    }
    reply(cmd.number, body);
}

void ReaderModel::error(const Command& cmd, std::string_view code) {
    // The keyword needs no echo_token() here: handlers run only after handle() has matched it to a
    // table entry.
    reply(cmd.number, "ERROR " + std::string(code) + " " + cmd.keyword);
}

void ReaderModel::rec_id(std::string_view number, uint64_t seq, const Tag& tag) {
    reply(number,
          "REC_ID " + std::to_string(seq) + " U" + uid_hex(tag.uid) + " " + hex_word(tag.number));
}

// Must come before a handler indexes cmd.params directly, as arm_wr_en() does with the first one.
bool ReaderModel::want_params(const Command& cmd, std::size_t count) {
    if (cmd.params.size() == count)
        return true;
    error(cmd, "BAD_PARAMETER");
    return false;
}

std::optional<uint32_t> ReaderModel::hex_param(const Command& cmd, std::size_t i, uint32_t max) {
    // An index past the end gives the same empty result as a malformed token, so both get one
    // BAD_PARAMETER.
    auto v = i < cmd.params.size() ? parse_hex(cmd.params[i], max) : std::nullopt;
    if (!v)
        error(cmd, "BAD_PARAMETER");
    return v;
}

std::optional<uint32_t> ReaderModel::dec_param(const Command& cmd, std::size_t i, uint32_t max) {
    auto v = i < cmd.params.size() ? parse_dec(cmd.params[i], max) : std::nullopt;
    if (!v)
        error(cmd, "BAD_PARAMETER");
    return v;
}

Tag* ReaderModel::field_tag(const Command& cmd) {
    if (tags_.empty()) {
        error(cmd, "NO_TAG");
        return nullptr;
    }
    // A loaded UID that matches no tag is not an error; the first tag is used, which exists
    // because the empty case has returned.
    if (control_uid_) {
        if (Tag* t = tags_.find_uid(*control_uid_))
            return t;
    }
    return &tags_.at(0);
}

void ReaderModel::start_stream(const Command& cmd, std::optional<uint64_t> cycles,
                               std::string_view value) {
    // The old stream's END comes first, under its own number, then this command's OK, then the new
    // stream's lines.
    stop_stream();
    ok(cmd, value);
    Stream s;
    s.number = cmd.number;
    // Fixed at the start: 3 cycles over 5 tags give 15 lines.
    if (cycles)
        s.limit = *cycles * tags_.size();
    stream_ = std::move(s);
    // Counted even if the stream ends at once below; the simulation loop watches this number to
    // restart its line pacing.
    ++stream_starts_;
    // Zero cycles or no tags give a limit of 0, which pump_stream() would never get to finish when
    // there are no tags, so END 0 is queued here. An unlimited stream over no tags stays open,
    // silent, until stopped.
    if (stream_->limit && *stream_->limit == 0)
        stop_stream();
}

void ReaderModel::stop_stream() {
    if (!stream_)
        return;
    reply(stream_->number, "END " + std::to_string(stream_->sent));
    stream_.reset();
}

bool ReaderModel::pump_stream() {
    if (!stream_ready())
        return false;
    Stream& s = *stream_;
    const Tag& tag = tags_.at(s.next_tag);
    // stream_ready() has ruled out an empty population, so the modulo never divides by zero.
    s.next_tag = (s.next_tag + 1) % tags_.size();
    ++s.sent;
    rec_id(s.number, s.sent, tag);
    // With 2 tags and 1 cycle the lines are REC_ID 1, REC_ID 2, END 2. stop_stream() destroys the
    // stream, so s must not be used after it.
    if (s.limit && s.sent >= *s.limit)
        stop_stream();
    return true;
}

} // namespace tarvex::sim
