#pragma once
// publish's lines on disk until the broker has them: an append-only queue
// of records in segment files of its own folder, with the position up to
// which the broker has acknowledged them. Qt-free, MQTT-free, not
// thread-safe (its owner holds one lock around it).
//
// In the folder:
//   lines-<first number, 16 hex digits>.spool  records, in order, numbered
//       on from the previous one without a gap;
//   acknowledged  the number of the first record not yet acknowledged.
// A record: its payload's length (4 bytes), a CRC-32 of the number, the
// length and the payload (4 bytes), its number (8 bytes), all in the
// machine's byte order, then the payload. A record that is cut short or
// fails its checksum (the write a crash or a full disk cut, a damaged
// block) ends its segment there: it and whatever follows it in that
// segment are dropped when the folder is opened, and told.
//
// What survives what: records and the position are written with plain
// write()s into the page cache, no fsync. Once append() returns, its
// records survive the process's end of any kind (kill -9 included); a
// power cut or a kernel crash may take the last seconds' writes (the
// kernel writes them back within about 30 s), and a record torn by it is
// dropped by its checksum. The position is saved from time to time
// (save_position): after an end without it, what was acknowledged since
// the last save is sent again (a duplicate the consumer drops by its id),
// never lost.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace tarvex::cli {

class LineSpool {
public:
    // A new segment is begun once the current one holds this many bytes.
    static constexpr uint64_t kSegmentBytes = 4u << 20;
    // Bytes a record takes on disk besides its payload.
    static constexpr uint64_t kRecordHead = 16;

    struct Bounds {
        uint64_t messages = 0; // at most this many records not yet acknowledged
        uint64_t bytes = 0;    // taking at most this many bytes on disk (heads included)
    };

    struct Record {
        uint64_t number = 0;
        std::string payload;
    };

    // What a folder holds, for the unacknowledged records.
    struct Use {
        uint64_t messages = 0;
        uint64_t bytes = 0; // on disk, heads included
    };

    // `folder` must exist and be ours (prepare_spool's); nothing is read
    // before open().
    LineSpool(std::string folder, Bounds bounds, uint64_t segment_bytes = kSegmentBytes);
    ~LineSpool();
    LineSpool(const LineSpool&) = delete;
    LineSpool& operator=(const LineSpool&) = delete;

    // Takes in what the folder holds: cuts each segment after its last
    // sound record, removes the segments already acknowledged whole.
    // Returns false with `error` set when the folder cannot be read; what
    // was dropped is in problems().
    bool open(std::string& error);

    // What open() dropped, one sentence each (a torn or damaged record, an
    // unreadable position); empty when the folder was sound.
    const std::vector<std::string>& problems() const { return problems_; }

    // Appends the first of `payloads` that fit in the bounds, in order, in
    // one write. Returns how many were appended (0 to payloads.size()): the
    // rest were refused, by the bounds or (error() then set) by the disk.
    std::size_t append(std::span<const std::string> payloads);
    // Why the latest append wrote nothing (the disk's error); empty after
    // one that wrote.
    const std::string& error() const { return error_; }

    // Reads, in order, up to `max` records not yet acknowledged whose
    // numbers are at least `from`, into `out` (cleared first). Returns the
    // number to read from next: one past the last record read, or
    // next_number() when there was nothing more.
    uint64_t read(uint64_t from, std::size_t max, std::vector<Record>& out);

    // Marks record `number` acknowledged (in memory; save_position() makes
    // it last). Returns false when it was not waiting (unknown, or
    // acknowledged already).
    bool acknowledge(uint64_t number);

    // Writes the acknowledged position and removes the segments whose
    // records are all acknowledged. Returns false with error() set when
    // the position could not be written.
    bool save_position();

    // The first record not yet acknowledged (next_number() when none).
    uint64_t first_waiting() const { return base_; }
    // The number the next appended record gets.
    uint64_t next_number() const { return next_; }
    // Records not yet acknowledged, and their bytes on disk.
    uint64_t messages() const { return messages_; }
    uint64_t bytes() const { return bytes_; }
    // Segment files in the folder now.
    std::size_t segments() const { return segments_.size(); }

    // What `folder` holds not yet acknowledged, read without changing
    // anything (a record being written counts once whole). Returns zeros
    // for a folder without a spool.
    static Use measure(const std::string& folder);

private:
    struct Segment {
        uint64_t first = 0; // number of its first record
        uint64_t end = 0;   // one past its last record's number
        uint64_t size = 0;  // bytes of sound records
        int fd = -1;
        std::string path;
        bool sealed = false; // found at open(): never appended to
    };
    // Where the read cursor is: record `number` starts at `offset` in
    // segment `first`.
    struct Cursor {
        uint64_t number = 0;
        uint64_t first = 0;
        uint64_t offset = 0;
        bool valid = false;
    };
    static constexpr uint32_t kGone = UINT32_MAX; // an acknowledged (or missing) record's size

    bool start_segment();
    void drop_acknowledged_front();

    std::string folder_;
    Bounds bounds_;
    uint64_t segment_bytes_;
    std::deque<Segment> segments_; // oldest first; appends go to the last
    int position_fd_ = -1;
    uint64_t saved_base_ = UINT64_MAX;
    uint64_t base_ = 0;            // first number not acknowledged
    uint64_t next_ = 0;            // number of the next record appended
    std::deque<uint32_t> sizes_;   // bytes on disk of base_ .. next_-1; kGone when acknowledged
    uint64_t messages_ = 0;
    uint64_t bytes_ = 0;
    Cursor cursor_;
    std::string error_;
    std::vector<std::string> problems_;
    std::string buffer_;           // append's records
};

} // namespace tarvex::cli
