#include "cli/line_spool.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace tarvex::cli {

namespace {

constexpr const char* kPositionName = "acknowledged";
// The position file: the number (8 bytes), its CRC-32 (4), this mark (4).
constexpr uint32_t kPositionMark = 0x31505654; // "TVP1" read as bytes
// Longer payloads are refused (no line comes near it).
constexpr uint64_t kMaxPayload = 1u << 30;
// How much read() takes from a segment at once.
constexpr std::size_t kReadChunk = 256u << 10;

uint32_t crc_of(uint64_t number, uint32_t length, const char* payload) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(&number), sizeof number);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(&length), sizeof length);
    // zlib takes at most a uInt at a time; payloads stay far below it.
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(payload), static_cast<uInt>(length));
    return static_cast<uint32_t>(crc);
}

struct Head {
    uint32_t length = 0;
    uint32_t crc = 0;
    uint64_t number = 0;
};
static_assert(sizeof(Head) == LineSpool::kRecordHead);

Head head_at(const char* p) {
    Head h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// "lines-<16 hex digits>.spool": the first record's number, or false.
bool segment_name(const std::string& name, uint64_t& first) {
    if (name.size() != 6 + 16 + 6 || !name.starts_with("lines-") || !name.ends_with(".spool"))
        return false;
    first = 0;
    for (std::size_t i = 6; i < 22; ++i) {
        const char c = name[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return false;
        first = first << 4 | static_cast<uint64_t>(v);
    }
    return true;
}

std::string segment_file(uint64_t first) {
    char name[32];
    std::snprintf(name, sizeof name, "lines-%016" PRIx64 ".spool", first);
    return name;
}

// The whole of file `fd` (from its start). Returns false on a read error.
bool read_all(int fd, std::string& data) {
    data.clear();
    char chunk[1 << 16];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

// Walks the sound records of a segment's bytes from number `first`,
// calling `each(number, bytes on disk)`. Returns the length of the sound
// part (where a torn or damaged record, if any, begins).
uint64_t sound_records(const std::string& data, uint64_t first,
                       const std::function<void(uint64_t, uint64_t)>& each) {
    uint64_t at = 0;
    uint64_t number = first;
    while (data.size() - at >= LineSpool::kRecordHead) {
        const Head h = head_at(data.data() + at);
        if (h.number != number || h.length > kMaxPayload ||
            data.size() - at - LineSpool::kRecordHead < h.length ||
            crc_of(h.number, h.length, data.data() + at + LineSpool::kRecordHead) != h.crc)
            break;
        const uint64_t size = LineSpool::kRecordHead + h.length;
        if (each)
            each(number, size);
        at += size;
        ++number;
    }
    return at;
}

// The acknowledged position kept in `fd`: true with `base` set when the
// file holds a sound one, false when it is empty or damaged.
bool read_position(int fd, uint64_t& base, bool& damaged) {
    unsigned char raw[16];
    ssize_t n;
    do
        n = ::pread(fd, raw, sizeof raw, 0);
    while (n < 0 && errno == EINTR);
    damaged = false;
    if (n == 0)
        return false;
    uint64_t value = 0;
    uint32_t crc = 0;
    uint32_t mark = 0;
    if (n == static_cast<ssize_t>(sizeof raw)) {
        std::memcpy(&value, raw, 8);
        std::memcpy(&crc, raw + 8, 4);
        std::memcpy(&mark, raw + 12, 4);
    }
    const uint32_t want =
        static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), raw, 8));
    if (n != static_cast<ssize_t>(sizeof raw) || mark != kPositionMark || crc != want) {
        damaged = true;
        return false;
    }
    base = value;
    return true;
}

// The spool's segment files in `folder`, by their first numbers, oldest
// first (regular files only). Returns false when the folder cannot be read.
bool list_segments(const std::string& folder, std::vector<uint64_t>& firsts) {
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return false;
    while (const dirent* e = ::readdir(d)) {
        uint64_t first = 0;
        if (!segment_name(e->d_name, first))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            firsts.push_back(first);
    }
    ::closedir(d);
    std::sort(firsts.begin(), firsts.end());
    return true;
}

} // namespace

LineSpool::LineSpool(std::string folder, Bounds bounds, uint64_t segment_bytes)
    : folder_(std::move(folder)), bounds_(bounds), segment_bytes_(std::max<uint64_t>(segment_bytes, 1)) {}

LineSpool::~LineSpool() {
    if (position_fd_ >= 0) {
        save_position();
        ::close(position_fd_);
    }
    for (const Segment& s : segments_)
        if (s.fd >= 0)
            ::close(s.fd);
}

bool LineSpool::open(std::string& error) {
    problems_.clear();
    const std::string position_path = folder_ + "/" + kPositionName;
    // Read and written in place; never through a link.
    position_fd_ = ::open(position_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (position_fd_ < 0) {
        error = position_path + ": " + std::strerror(errno);
        return false;
    }
    uint64_t base = 0;
    bool damaged = false;
    if (!read_position(position_fd_, base, damaged) && damaged)
        problems_.push_back(position_path + " is damaged: every line kept is sent again");
    std::vector<uint64_t> firsts;
    if (!list_segments(folder_, firsts)) {
        error = "spool folder " + folder_ + ": " + std::strerror(errno);
        return false;
    }

    // Each segment's sound records: their numbers and sizes, from `base` on.
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    uint64_t expected = 0; // the number the next segment may begin at, at least
    std::string data;
    for (const uint64_t first : firsts) {
        Segment s;
        s.first = first;
        s.path = folder_ + "/" + segment_file(first);
        s.fd = ::open(s.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (s.fd < 0 || !read_all(s.fd, data)) {
            error = s.path + ": " + std::strerror(errno);
            if (s.fd >= 0)
                ::close(s.fd);
            return false;
        }
        if (first < expected) {
            // Its numbers overlap the segment before it: not ours to send.
            problems_.push_back(s.path + ": numbered inside the segment before it; removed");
            ::close(s.fd);
            ::unlink(s.path.c_str());
            continue;
        }
        std::vector<std::pair<uint64_t, uint64_t>> records;
        s.size = sound_records(data, first, [&records](uint64_t n, uint64_t size) {
            records.emplace_back(n, size);
        });
        s.end = first + records.size();
        if (s.size < data.size()) {
            problems_.push_back(s.path + ": " + std::to_string(data.size() - s.size) +
                                " bytes from record " + std::to_string(s.end) +
                                " on dropped (cut short or failing their checksum)");
            if (::ftruncate(s.fd, static_cast<off_t>(s.size)) != 0) {
                error = s.path + ": " + std::strerror(errno);
                ::close(s.fd);
                return false;
            }
        }
        expected = s.end;
        if (s.end <= base) {
            // Acknowledged whole.
            ::close(s.fd);
            ::unlink(s.path.c_str());
            continue;
        }
        for (const auto& r : records)
            if (r.first >= base)
                kept.push_back(r);
        segments_.push_back(std::move(s));
    }

    base_ = base;
    if (!segments_.empty())
        base_ = std::max(base_, segments_.front().first);
    next_ = segments_.empty() ? base_ : std::max(base_, segments_.back().end);
    // Numbers no segment holds (a damaged end dropped) count as acknowledged.
    uint64_t n = base_;
    for (const auto& [number, size] : kept) {
        for (; n < number; ++n)
            sizes_.push_back(kGone);
        sizes_.push_back(static_cast<uint32_t>(size));
        ++messages_;
        bytes_ += size;
        ++n;
    }
    for (; n < next_; ++n)
        sizes_.push_back(kGone);
    drop_acknowledged_front();
    // Appends begin a segment of their own: the ones found stay as they are.
    for (Segment& s : segments_)
        s.sealed = true;
    return true;
}

void LineSpool::drop_acknowledged_front() {
    while (!sizes_.empty() && sizes_.front() == kGone) {
        sizes_.pop_front();
        ++base_;
    }
}

bool LineSpool::start_segment() {
    Segment s;
    s.first = next_;
    s.end = next_;
    s.path = folder_ + "/" + segment_file(next_);
    // A new file of ours, written at its end only; never through a link.
    s.fd = ::open(s.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  0600);
    if (s.fd < 0) {
        error_ = s.path + ": " + std::strerror(errno);
        return false;
    }
    segments_.push_back(std::move(s));
    return true;
}

std::size_t LineSpool::append(std::span<const std::string> payloads) {
    error_.clear();
    std::size_t count = 0;
    uint64_t added = 0;
    for (const std::string& p : payloads) {
        const uint64_t size = kRecordHead + p.size();
        if (p.size() > kMaxPayload || messages_ + count + 1 > bounds_.messages ||
            bytes_ + added + size > bounds_.bytes)
            break;
        ++count;
        added += size;
    }
    if (count == 0)
        return 0;
    if (segments_.empty() || segments_.back().sealed || segments_.back().size >= segment_bytes_) {
        // An empty one of ours at this number is taken again.
        if (!segments_.empty() && segments_.back().first == next_ && segments_.back().end == next_) {
            segments_.back().sealed = false;
        } else if (!start_segment()) {
            return 0;
        }
    }
    Segment& s = segments_.back();
    buffer_.clear();
    buffer_.reserve(added);
    uint64_t number = next_;
    for (std::size_t i = 0; i < count; ++i, ++number) {
        const std::string& p = payloads[i];
        Head h;
        h.length = static_cast<uint32_t>(p.size());
        h.number = number;
        h.crc = crc_of(h.number, h.length, p.data());
        buffer_.append(reinterpret_cast<const char*>(&h), sizeof h);
        buffer_.append(p);
    }
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(s.fd, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = s.path + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
            // Nothing half written stays behind: the segment ends where it did.
            [[maybe_unused]] const int r = ::ftruncate(s.fd, static_cast<off_t>(s.size));
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    s.size += buffer_.size();
    s.end += count;
    for (std::size_t i = 0; i < count; ++i)
        sizes_.push_back(static_cast<uint32_t>(kRecordHead + payloads[i].size()));
    next_ += count;
    messages_ += count;
    bytes_ += added;
    return count;
}

uint64_t LineSpool::read(uint64_t from, std::size_t max, std::vector<Record>& out) {
    out.clear();
    uint64_t number = std::max(from, base_);
    std::string chunk;
    for (const Segment& s : segments_) {
        if (out.size() >= max || number >= next_)
            break;
        if (s.end <= number)
            continue;
        number = std::max(number, s.first);
        // Where record `number` begins: from the cursor, or counted from the
        // segment's start.
        uint64_t offset = 0;
        uint64_t at = s.first;
        if (cursor_.valid && cursor_.first == s.first && cursor_.number <= number) {
            offset = cursor_.offset;
            at = cursor_.number;
        }
        while (at < s.end && out.size() < max) {
            const uint64_t want = std::min<uint64_t>(s.size - offset, kReadChunk);
            chunk.resize(want);
            ssize_t n;
            do
                n = ::pread(s.fd, chunk.data(), want, static_cast<off_t>(offset));
            while (n < 0 && errno == EINTR);
            if (n < static_cast<ssize_t>(kRecordHead))
                return std::max(at, number); // unreadable: tried again at the next read
            chunk.resize(static_cast<std::size_t>(n));
            std::size_t used = 0;
            while (at < s.end && out.size() < max && chunk.size() - used >= kRecordHead) {
                const Head h = head_at(chunk.data() + used);
                if (h.number != at)
                    return std::max(at, number);
                if (chunk.size() - used - kRecordHead < h.length) {
                    if (used == 0) {
                        // One record longer than a chunk: read it whole.
                        chunk.resize(kRecordHead + h.length);
                        do
                            n = ::pread(s.fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
                        while (n < 0 && errno == EINTR);
                        if (n != static_cast<ssize_t>(chunk.size()))
                            return std::max(at, number);
                        continue;
                    }
                    break;
                }
                if (at >= number && sizes_[at - base_] != kGone)
                    out.push_back({at, chunk.substr(used + kRecordHead, h.length)});
                used += kRecordHead + h.length;
                offset += kRecordHead + h.length;
                ++at;
            }
            cursor_ = {at, s.first, offset, true};
        }
        number = at;
    }
    return std::min(number, next_);
}

bool LineSpool::acknowledge(uint64_t number) {
    if (number < base_ || number >= next_)
        return false;
    uint32_t& size = sizes_[number - base_];
    if (size == kGone)
        return false;
    --messages_;
    bytes_ -= size;
    size = kGone;
    drop_acknowledged_front();
    return true;
}

bool LineSpool::save_position() {
    if (position_fd_ < 0)
        return false;
    if (base_ != saved_base_) {
        unsigned char raw[16];
        std::memcpy(raw, &base_, 8);
        const uint32_t crc = static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), raw, 8));
        std::memcpy(raw + 8, &crc, 4);
        std::memcpy(raw + 12, &kPositionMark, 4);
        // One write of 16 bytes at the start: it lands whole in the page
        // cache; torn only by a power cut, and then found damaged.
        ssize_t n;
        do
            n = ::pwrite(position_fd_, raw, sizeof raw, 0);
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof raw)) {
            error_ = folder_ + "/" + kPositionName + ": " +
                     (n < 0 ? std::strerror(errno) : "cut short");
            return false;
        }
        saved_base_ = base_;
    }
    // Segments acknowledged whole go; the one appended to stays until full.
    while (!segments_.empty()) {
        const Segment& s = segments_.front();
        const bool appending = segments_.size() == 1 && !s.sealed && s.size < segment_bytes_;
        if (s.end > saved_base_ || appending)
            break;
        if (cursor_.first == s.first)
            cursor_.valid = false;
        ::close(s.fd);
        ::unlink(s.path.c_str());
        segments_.pop_front();
    }
    return true;
}

LineSpool::Use LineSpool::measure(const std::string& folder) {
    Use use;
    uint64_t base = 0;
    const int p = ::open((folder + "/" + kPositionName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (p >= 0) {
        bool damaged = false;
        read_position(p, base, damaged);
        ::close(p);
    }
    std::vector<uint64_t> firsts;
    if (!list_segments(folder, firsts))
        return use;
    std::string data;
    for (const uint64_t first : firsts) {
        const int fd =
            ::open((folder + "/" + segment_file(first)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        const bool read = read_all(fd, data);
        ::close(fd);
        if (!read)
            continue;
        sound_records(data, first, [&use, base](uint64_t n, uint64_t size) {
            if (n >= base) {
                ++use.messages;
                use.bytes += size;
            }
        });
    }
    return use;
}

} // namespace tarvex::cli
