/*
 * Builds the whole tag population once, from a seeded generator, and then serves it by linear
 * search. The lookups return pointers into the vector, so a caller changes the stored tag itself.
 * The two text functions turn a UID into hexadecimal digits and back.
 */
#include "sim/tag_population.h"

#include "sim/number_text.h"

#include <algorithm>
#include <unordered_set>

namespace tarvex::sim {

namespace {

// splitmix64: a small generator whose output depends only on the seed.
uint64_t next_random(uint64_t& state) {
    // The state moves by a fixed step and wraps modulo 2^64, as do the products below.
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

TagPopulation::TagPopulation(std::size_t count, uint64_t seed) {
    // Keeps i + 1 within the 16-bit tag number: the last possible tag gets 65535.
    count = std::min(count, kMaxTags);
    tags_.resize(count);
    uint64_t state = seed;
    std::unordered_set<uint32_t> taken;
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t low = 0;
        // Only 32 bits of each draw are kept, so values can repeat; a repeat is drawn again. The
        // draws do not depend on count, so a larger population begins with the same tags as a
        // smaller one.
        do {
            low = static_cast<uint32_t>(next_random(state));
        } while (!taken.insert(low).second);
        Tag& tag = tags_[i];
        tag.uid = {0xE0,
                   0x04,
                   0x00,
                   0x00,
                   static_cast<uint8_t>(low >> 24),
                   static_cast<uint8_t>(low >> 16),
                   static_cast<uint8_t>(low >> 8),
                   static_cast<uint8_t>(low)};
        tag.number = static_cast<uint16_t>(i + 1);
        std::copy(tag.uid.begin(), tag.uid.end(), tag.memory.begin());
        // High byte first: E0 04 becomes the word E004.
        for (std::size_t w = 0; w < 4; ++w)
            tag.epc[w] = static_cast<uint16_t>(tag.uid[2 * w] << 8 | tag.uid[2 * w + 1]);
    }
}

Tag* TagPopulation::find_uid(const Uid& uid) {
    auto it = std::find_if(tags_.begin(), tags_.end(), [&](const Tag& t) { return t.uid == uid; });
    return it == tags_.end() ? nullptr : &*it;
}

Tag* TagPopulation::find_number(uint16_t number) {
    auto it =
        std::find_if(tags_.begin(), tags_.end(), [&](const Tag& t) { return t.number == number; });
    return it == tags_.end() ? nullptr : &*it;
}

std::string uid_hex(const Uid& uid) {
    std::string out;
    for (uint8_t b : uid)
        out += hex_byte(b);
    return out;
}

std::optional<Uid> parse_uid(std::span<const std::string> words) {
    Uid uid{};
    if (words.size() == 1 && words[0].size() == 16) {
        for (std::size_t i = 0; i < 8; ++i) {
            auto b = parse_hex(std::string_view(words[0]).substr(2 * i, 2), 0xFF);
            if (!b)
                return std::nullopt;
            uid[i] = static_cast<uint8_t>(*b);
        }
        return uid;
    }
    if (words.size() != 8)
        return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
        // The length check refuses a one-digit word such as "4" before parse_hex sees it.
        auto b = words[i].size() == 2 ? parse_hex(words[i], 0xFF) : std::nullopt;
        if (!b)
            return std::nullopt;
        uid[i] = static_cast<uint8_t>(*b);
    }
    return uid;
}

} // namespace tarvex::sim
