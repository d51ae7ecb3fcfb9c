#pragma once
// What this process holds, read from /proc: resident memory, descriptors and
// threads. For tests and benchmarks that check nothing is left behind.

#include <cstddef>
#include <dirent.h>
#include <fstream>
#include <string>

namespace tarvex::test {

// Resident memory of this process in KiB, or -1 when it cannot be read.
inline long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Entries of a /proc directory such as /proc/self/fd or /proc/self/task;
// 0 when it cannot be read.
inline std::size_t proc_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

} // namespace tarvex::test
