#pragma once
// The write-enable code for ARM_WR_EN written without one, so that the code
// need never stand on a command line (where every local user can read it in
// the process list).

#include <string>

namespace tarvex::cli {

class WriteCode {
public:
    // Fills in the code when `bytes` (a bare command) is ARM_WR_EN written
    // without a code or with "***" (link's with_write_code): the code of the
    // environment's TARVEX_WRITE_CODE when it is set and not empty, else the
    // stored one (the window's setting, settings/write_enable_code.h). The
    // code is looked up at most once, and only for such a command. Returns
    // false with `error` set (the code not named) when TARVEX_WRITE_CODE
    // holds no valid code; `bytes` is then unchanged.
    bool fill(std::string& bytes, std::string& error);

private:
    bool looked_up_ = false;
    std::string code_;
    std::string error_;
};

} // namespace tarvex::cli
