// Commands about the reader itself: identity, carrier, RF settings, modes,
// write enable, and starting and stopping the auto mode.

#include "sim/reader_model.h"

namespace tarvex::sim {

namespace {

constexpr uint32_t kTemperatureIdle = 25;    // degrees C, carrier off
constexpr uint32_t kTemperatureCarrier = 33; // degrees C, carrier on

std::string flag(bool on) {
    return on ? "1" : "0";
}

} // namespace

void ReaderModel::version(const Command& cmd) {
    // Queries answer through reply() with their own word in place of OK: without a command number
    // the line is ":00000000 VERSION SIM-1.0;".
    if (want_params(cmd, 0))
        reply(cmd.number, "VERSION " + std::string(kVersionText));
}

void ReaderModel::get_temperature(const Command& cmd) {
    if (want_params(cmd, 0))
        reply(cmd.number, "TEMPERATURE " + std::to_string(settings_.power ? kTemperatureCarrier
                                                                          : kTemperatureIdle));
}

void ReaderModel::power_on(const Command& cmd) {
    // want_params() has already queued the error when it returns false, so a handler just returns;
    // another error here would answer the command twice.
    if (!want_params(cmd, 0))
        return;
    settings_.power = true;
    ok(cmd);
}

void ReaderModel::power_off(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    settings_.power = false;
    ok(cmd);
}

void ReaderModel::set_rf_khz(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    auto khz = dec_param(cmd, 0, 960000);
    if (!khz)
        return;
    // dec_param() checks only the upper bound. 960001 fails there and 859999 here; both answer
    // BAD_PARAMETER and keep the old frequency.
    if (*khz < 860000) {
        error(cmd, "BAD_PARAMETER");
        return;
    }
    settings_.rf_khz = *khz;
    ok(cmd, std::to_string(*khz));
}

void ReaderModel::set_att_out(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    if (auto att = dec_param(cmd, 0, 31)) {
        settings_.att_out = *att;
        ok(cmd, std::to_string(*att));
    }
}

void ReaderModel::set_rf_line(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    auto line = dec_param(cmd, 0, 4);
    if (!line)
        return;
    // Zero passes dec_param(), which has no lower bound, so it is refused here to leave 1 to 4.
    if (*line == 0) {
        error(cmd, "BAD_PARAMETER");
        return;
    }
    settings_.rf_line = *line;
    ok(cmd, std::to_string(*line));
}

void ReaderModel::wg_mode(const Command& cmd) {
    // Words after the mode are a description ("1  wiegand on  mode 1") and
    // are not checked.
    if (auto mode = dec_param(cmd, 0, 3)) {
        settings_.wg_mode = *mode;
        ok(cmd, std::to_string(*mode));
    }
}

void ReaderModel::set_mode(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    auto mode = dec_param(cmd, 0, 2);
    if (!mode)
        return;
    // 1 lies inside the parsed range 0 to 2, so it needs its own refusal.
    if (*mode == 1) {
        error(cmd, "BAD_PARAMETER");
        return;
    }
    settings_.mode = *mode;
    ok(cmd, std::to_string(*mode));
}

void ReaderModel::arm_get_def_struct(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    const ReaderSettings& s = settings_;
    reply(cmd.number, "DEF_STRUCT MODE " + std::to_string(s.mode) + " POWER " + flag(s.power) +
                          " RF_LINE " + std::to_string(s.rf_line) + " RF_KHZ " +
                          std::to_string(s.rf_khz) + " ATT_OUT " + std::to_string(s.att_out) +
                          " WG_MODE " + std::to_string(s.wg_mode) + " WR_EN " +
                          flag(s.write_enabled) + " TAGS " + std::to_string(tags_.size()));
}

void ReaderModel::arm_wr_en(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    // Compared as text, not as a number: with the code "381", "0381" is wrong. A wrong code also
    // withdraws an enable granted earlier.
    if (cmd.params[0] != options_.write_code) {
        settings_.write_enabled = false;
        error(cmd, "WRONG_CODE");
        return;
    }
    settings_.write_enabled = true;
    ok(cmd);
}

void ReaderModel::m_auto(const Command& cmd) {
    if (!want_params(cmd, 1))
        return;
    auto time = dec_param(cmd, 0, 65535);
    if (!time)
        return;
    // Zero stops the stream. The END line of a running stream is queued before this OK; with none
    // running, only the OK appears.
    if (*time == 0) {
        stop_stream();
        ok(cmd, "0");
        return;
    }
    // Without a cycle count the stream runs until stopped; the time is only repeated in the OK and
    // sets no limit.
    start_stream(cmd, std::nullopt, std::to_string(*time));
}

void ReaderModel::epc_stop(const Command& cmd) {
    if (!want_params(cmd, 0))
        return;
    stop_stream();
    ok(cmd);
}

} // namespace tarvex::sim
