#pragma once
// The simulated reader: takes the bytes the program sends, runs each command
// against its settings and tag population, and queues the reply lines.
// It knows nothing of terminals or time; the caller moves bytes and decides
// when the next line of a running stream is due.

#include "sim/frame_intake.h"
#include "sim/tag_population.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::sim {

inline constexpr std::string_view kVersionText = "SIM-1.0";
inline constexpr std::string_view kDefaultWriteCode = "381";

struct ModelOptions {
    std::size_t tags = 5;
    uint64_t seed = 1;
    std::string write_code{kDefaultWriteCode};
};

// What the reader's setting commands change; ARM_GET_DEF_STRUCT reports it.
struct ReaderSettings {
    uint32_t mode = 0; // SET_MODE: 0 EPC Gen2, 2 18000-6B
    bool power = false;
    uint32_t rf_line = 1;
    uint32_t rf_khz = 867000;
    uint32_t att_out = 10;
    uint32_t wg_mode = 0;
    bool write_enabled = false; // set by ARM_WR_EN with the right code
};

class ReaderModel {
public:
    explicit ReaderModel(const ModelOptions& options);

    // Takes bytes received from the line (split anywhere) and queues the
    // reply lines of every frame they complete.
    void feed(std::string_view bytes);

    // True while an inventory or auto mode runs and has a tag to report.
    bool stream_ready() const { return stream_ && !tags_.empty(); }
    // Counts the streams started so far; changes whenever a new one starts.
    uint64_t stream_starts() const { return stream_starts_; }

    // Queues the next REC_ID line of the running stream, followed by its END
    // line when that line completes the stream's count of cycles. Returns
    // false, queuing nothing, when stream_ready() is false.
    bool pump_stream();

    // Returns the queued reply lines, oldest first, each ending with ";" and
    // without control bytes, and empties the queue.
    std::vector<std::string> take_lines();

    // The other end of the line has gone: stops a running stream without an
    // END line, drops a partial frame and withdraws the write enable.
    // Settings and tag memory stay.
    void line_closed();

    const ReaderSettings& settings() const { return settings_; }
    const TagPopulation& tags() const { return tags_; }

private:
    using Handler = void (ReaderModel::*)(const Command&);
    struct Entry {
        std::string_view keyword;
        Handler handler;
    };
    static const std::vector<Entry>& vocabulary();

    // A running inventory or auto mode.
    struct Stream {
        std::string number;            // the starting command's number
        std::optional<uint64_t> limit; // REC_ID lines to send, or none until stopped
        uint64_t sent = 0;
        std::size_t next_tag = 0;
    };

    void handle(const FrameItem& item);

    // Replies. `number` empty stands for 00000000.
    void reply(std::string_view number, std::string_view body);
    void ok(const Command& cmd, std::string_view value = {});
    void error(const Command& cmd, std::string_view code);
    void rec_id(std::string_view number, uint64_t seq, const Tag& tag);

    // Parameter checks; each answers BAD_PARAMETER and returns false/nothing
    // when the command does not fit.
    bool want_params(const Command& cmd, std::size_t count);
    std::optional<uint32_t> hex_param(const Command& cmd, std::size_t i, uint32_t max);
    std::optional<uint32_t> dec_param(const Command& cmd, std::size_t i, uint32_t max);

    // The tag single-tag commands act on: the tag whose UID was loaded with
    // LOAD_CONTROL_UID when it is in the field, else the first tag. Answers
    // NO_TAG and returns nullptr for an empty population.
    Tag* field_tag(const Command& cmd);

    // Ends a running stream, answers OK (with `value` when not empty) and starts
    // a stream numbered like `cmd`: `cycles` times every tag, or until stopped.
    void start_stream(const Command& cmd, std::optional<uint64_t> cycles, std::string_view value);
    void stop_stream(); // queues the END line of a running stream

    // Reader and modes (reader_commands.cpp).
    void version(const Command& cmd);
    void get_temperature(const Command& cmd);
    void power_on(const Command& cmd);
    void power_off(const Command& cmd);
    void set_rf_khz(const Command& cmd);
    void set_att_out(const Command& cmd);
    void set_rf_line(const Command& cmd);
    void wg_mode(const Command& cmd);
    void set_mode(const Command& cmd);
    void arm_get_def_struct(const Command& cmd);
    void arm_wr_en(const Command& cmd);
    void m_auto(const Command& cmd);
    void epc_stop(const Command& cmd);

    // 18000-6B (commands_6b.cpp).
    void get_sngl_uid(const Command& cmd);
    void wr_sngl_uid(const Command& cmd);
    void rd_sngl_uid(const Command& cmd);
    void wr8_sngl_uid(const Command& cmd);
    void rd_current_uid(const Command& cmd);
    void wr_current_uid(const Command& cmd);
    void load_control_uid(const Command& cmd);
    void get_control_uid(const Command& cmd);
    void collision_arbitration(const Command& cmd);
    // The tag whose UID the parameters from `first` on give. Answers
    // BAD_PARAMETER or NO_TAG and returns nullptr when there is none.
    Tag* uid_tag(const Command& cmd, std::size_t first);
    void read_bytes(const Command& cmd, const Tag& tag, uint32_t addr);
    void write_bytes(const Command& cmd, Tag& tag, uint32_t addr, const std::vector<uint8_t>& data);

    // EPC Gen2 (commands_6c.cpp).
    void trov_init_label(const Command& cmd);
    void trov_wr_data_epc(const Command& cmd);
    void trov_wr_data_user(const Command& cmd);
    void trov_rd_data_epc(const Command& cmd);
    void trov_rd_data_user(const Command& cmd);
    void query_ack(const Command& cmd);
    void trov_curr_wr_data_epc(const Command& cmd);
    void trov_curr_wr_data_user(const Command& cmd);
    void trov_curr_rd_data_epc(const Command& cmd);
    void trov_curr_rd_data_user(const Command& cmd);
    void trov_epc_inventory_time(const Command& cmd);
    void trov_epc_inventory_n_time(const Command& cmd);
    void write_word(const Command& cmd, Tag& tag, bool user, std::size_t first);
    void read_words(const Command& cmd, const Tag& tag, bool user);
    Tag* numbered_tag(const Command& cmd);

    ModelOptions options_;
    TagPopulation tags_;
    ReaderSettings settings_;
    std::optional<Uid> control_uid_;
    FrameIntake intake_;
    std::optional<Stream> stream_;
    uint64_t stream_starts_ = 0;
    std::vector<std::string> lines_;
};

} // namespace tarvex::sim
