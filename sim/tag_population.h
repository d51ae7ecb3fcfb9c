#pragma once
// The tags in the simulated reader's field, each with its own memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvex::sim {

using Uid = std::array<uint8_t, 8>;

// Sizes of a tag's memories.
inline constexpr std::size_t kByteMemorySize = 256; // 18000-6B memory, byte addresses 00..FF
inline constexpr std::size_t kLockedBytes = 8;      // bytes 00..07 hold the UID, read-only
inline constexpr std::size_t kEpcWords = 8;         // EPC bank, word addresses 0..7
inline constexpr std::size_t kUserWords = 16;       // USER bank, word addresses 0..F
// Largest population.
inline constexpr std::size_t kMaxTags = 65535;

struct Tag {
    Uid uid{};
    uint16_t number = 0; // the number CURR_ commands address the tag by
    uint16_t maker = 0;  // manufacturer code set by TROV_INIT_LABEL
    std::array<uint8_t, kByteMemorySize> memory{};
    std::array<uint16_t, kEpcWords> epc{};
    std::array<uint16_t, kUserWords> user{};
};

// A population of tags with stable UIDs: the same count and seed always give
// the same tags. Every UID starts with E0 04 00 00 and the UIDs are distinct.
// Tag i (from 0) has number i + 1, maker code 0000, its UID in memory bytes
// 00..07 and in EPC words 0..3, and zeros elsewhere.
class TagPopulation {
public:
    // `count` is cut to kMaxTags.
    TagPopulation(std::size_t count, uint64_t seed);

    std::size_t size() const { return tags_.size(); }
    bool empty() const { return tags_.empty(); }
    Tag& at(std::size_t i) { return tags_.at(i); }
    const Tag& at(std::size_t i) const { return tags_.at(i); }

    // Returns the first tag with this UID, or nullptr when none has it.
    Tag* find_uid(const Uid& uid);
    // Returns the first tag with this number, or nullptr when none has it.
    Tag* find_number(uint16_t number);

private:
    std::vector<Tag> tags_;
};

// The UID as 16 upper-case hexadecimal digits, e.g. E0040000C2656D01.
std::string uid_hex(const Uid& uid);

// A UID given as eight words of two hexadecimal digits each (E0 04 00 00 C2
// 65 6D 01) or as one word of sixteen. Returns nothing for anything else.
std::optional<Uid> parse_uid(std::span<const std::string> words);

} // namespace tarvex::sim
