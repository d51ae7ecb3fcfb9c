// Waiting for a device path to come back: told through the watch's
// descriptor, never by looking again and again.

#include "link/device_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <stdlib.h>

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "tarvex-return-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Waits for the watch to tell something and looks, until the path is back
// or `deadline` passes without a word. Returns whether it came back.
bool comes_back(DeviceReturn& back, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!back.check()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{back.fd(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
    }
    return true;
}

void make_file(const fs::path& p) {
    std::ofstream(p) << "";
}

TEST(DeviceReturn, aPathIsBackWhenItsFolderSaysSo) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& dir)> before; // the state when the wait begins
        DeviceReturn::Since since;
        std::function<void(const fs::path& dir)> change; // what happens then
        bool back;
    };
    const std::vector<Row> rows = {
        {"made anew", [](const fs::path&) {}, DeviceReturn::Since::Now,
         [](const fs::path& d) { make_file(d / "dev"); }, true},
        {"still there, unchanged, is not back",
         [](const fs::path& d) { make_file(d / "dev"); }, DeviceReturn::Since::Now,
         [](const fs::path& d) { make_file(d / "other"); }, false},
        {"still there after a loss is back at once",
         [](const fs::path& d) { make_file(d / "dev"); }, DeviceReturn::Since::Gone,
         [](const fs::path&) {}, true},
        {"a link put anew over the old name",
         [](const fs::path& d) {
             make_file(d / "a");
             make_file(d / "b");
             fs::create_symlink(d / "a", d / "dev");
         },
         DeviceReturn::Since::Now,
         [](const fs::path& d) {
             fs::create_symlink(d / "b", d / "dev.new");
             fs::rename(d / "dev.new", d / "dev");
         },
         true},
        {"its folder comes first, then the path",
         [](const fs::path&) {}, DeviceReturn::Since::Now,
         [](const fs::path& d) {
             fs::create_directories(d / "by-id");
             make_file(d / "by-id" / "dev");
         },
         true},
        {"a dangling link is not back", [](const fs::path&) {}, DeviceReturn::Since::Now,
         [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "dev"); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder dir;
        ASSERT_FALSE(dir.path().empty());
        row.before(dir.path());
        const fs::path path = row.name == "its folder comes first, then the path"
                                  ? dir.path() / "by-id" / "dev"
                                  : dir.path() / "dev";
        DeviceReturn back(path.string(), row.since);
        ASSERT_EQ(back.error(), "");
        ASSERT_GE(back.fd(), 0);
        row.change(dir.path());
        // Not back: the watch has said something (or not) and the look
        // finds nothing; a short wait for a word is enough to tell.
        EXPECT_EQ(comes_back(back, row.back ? 10000ms : 200ms), row.back);
    }
}

} // namespace
} // namespace tarvex
