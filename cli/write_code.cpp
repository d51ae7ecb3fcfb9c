/*
 * Puts the write-enable code into a command that lacks it: a trial with "*" shows whether the
 * command takes one, and the first that does triggers the lookup, whose code or error is kept for
 * later calls.
 */
#include "cli/write_code.h"

#include <QString>
#include <cstdlib>

#include "link/secret_mask.h"
#include "settings/settings_file.h"
#include "settings/write_enable_code.h"

namespace tarvex::cli {

bool WriteCode::fill(std::string& bytes, std::string& error) {
    // with_write_code changes only a command that takes the stored code.
    if (with_write_code(bytes, "*") == bytes)
        return true;
    if (!looked_up_) {
        looked_up_ = true;
        const char* env = std::getenv("TARVEX_WRITE_CODE");
        // An invalid value here ends in the error, with no fall back to the stored code; an empty
        // one counts as unset.
        if (env != nullptr && *env != '\0') {
            const QString code = QString::fromLocal8Bit(env);
            if (is_valid_write_enable_code(code))
                code_ = code.toStdString();
            else
                error_ = "TARVEX_WRITE_CODE is not a write-enable code (1 to 16 letters or digits)";
        } else {
            code_ = read_write_enable_code(*open_settings()).toStdString();
        }
    }
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    bytes = with_write_code(bytes, code_);
    return true;
}

} // namespace tarvex::cli
