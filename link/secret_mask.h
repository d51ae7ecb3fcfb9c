#pragma once
// Keeps the reader's write-enable code out of the sent-commands log.

#include <string>
#include <string_view>

namespace tarvex {

// The frame text as it may be shown: when the command keyword (the field
// after the sequence number) is ARM_WR_EN, the field after it is replaced by
// "***" (":00000007 ARM_WR_EN 381 ;" -> ":00000007 ARM_WR_EN *** ;").
// Any other text is returned unchanged.
std::string mask_secrets(std::string_view frame_text);

} // namespace tarvex
