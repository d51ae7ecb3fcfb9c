#pragma once
// What this process holds, read from /proc: resident memory, descriptors and
// threads. For tests and benchmarks that check nothing is left behind.

#include <cstddef>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/types.h>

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

// A "VmRSS:" or "VmHWM:" (peak resident memory) value of process `pid`
// in KiB, or -1 when it cannot be read.
inline long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    while (status >> name) {
        if (name == key) {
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

// Voluntary context switches (each one a wake-up after blocking) of this
// process's thread named `name`, or -1 when no such thread runs.
inline long thread_wakeups(const std::string& name) {
    long found = -1;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(task + "/comm");
            std::string thread_name;
            if (!std::getline(comm, thread_name) || thread_name != name)
                continue;
            std::ifstream status(task + "/status");
            std::string key;
            while (status >> key) {
                if (key == "voluntary_ctxt_switches:") {
                    status >> found;
                    break;
                }
                status.ignore(4096, '\n');
            }
            break;
        }
        ::closedir(d);
    }
    return found;
}

} // namespace tarvex::test
