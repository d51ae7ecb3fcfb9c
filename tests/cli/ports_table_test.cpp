// tarvex-cli ports over a by-id folder, a settings file and a sysfs tree of
// the test's own.

#include "cli/ports_table.h"
#include "tests/cli/temp_dir.h"

#include <QSettings>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tarvex::cli {
namespace {

namespace fs = std::filesystem;

// Builds a small machine on disk for each test and checks the port table made from it. SetUp lays
// out plain files as device nodes, by-id links to them and a sysfs tree; rows() then writes the
// settings file, loads a PortMap from it and the by-id folder, and hands that with the sysfs root
// to port_rows. One test compares rows field by field, the other the text and JSON printed from
// them. This helper makes missing parent folders first, as opening a file for writing does not.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

class PortsTable : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running. With an empty root the paths
        // would be relative, and the tree would land in the working directory.
        ASSERT_FALSE(root.path().empty());
        // Two adapters: ttyUSB0 (named under by-id, on USB with maker,
        // product and serial) and ttyACM0 (by-id too, its device without
        // a serial number); one plain node with no sysfs entry.
        write(dev / "ttyUSB0", "");
        write(dev / "ttyACM0", "");
        write(dev / "ttyX9", "");
        fs::create_directories(by_id);
        fs::create_symlink(dev / "ttyUSB0", by_id / "usb-FTDI_FT232R_A10K5XYZ-if00-port0");
        fs::create_symlink(dev / "ttyACM0", by_id / "usb-Acme_Reader-if00");
        const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
        // The attributes end in a newline, as sysfs gives them; the rows are expected without it.
        write(usb / "idVendor", "0403\n");
        write(usb / "manufacturer", "FTDI\n");
        write(usb / "product", "FT232R USB UART\n");
        write(usb / "serial", "A10K5XYZ\n");
        fs::create_directories(usb / "1-1:1.0/ttyUSB0");
        const fs::path acm = sys / "devices/pci0000:00/usb1/1-2";
        write(acm / "idVendor", "1234\n");
        write(acm / "manufacturer", "Acme\n");
        // Ends in the escape sequence that clears a terminal's screen, to show what a device's own
        // strings may hold.
        write(acm / "product", "Reader\x1b[2J\n");
        fs::create_directories(acm / "1-2:1.0/tty/ttyACM0");
        fs::create_directories(sys / "class/tty/ttyUSB0");
        fs::create_directories(sys / "class/tty/ttyACM0");
        // The two links end at different depths: this one two levels below the folder with maker
        // and product, the next one level below. The lookup has to reach the attributes from both.
        fs::create_symlink(usb / "1-1:1.0/ttyUSB0", sys / "class/tty/ttyUSB0/device");
        fs::create_symlink(acm / "1-2:1.0", sys / "class/tty/ttyACM0/device");
    }

    std::vector<PortRow> rows(const std::string& ports_group) {
        write(root.path() / "tarvex.conf", ports_group);
        QSettings settings(QString::fromStdString((root.path() / "tarvex.conf").string()),
                           QSettings::IniFormat);
        return port_rows(PortMap::load(settings, QString::fromStdString(by_id.string())),
                         QString::fromStdString(sys.string()));
    }

    // Declared before the paths, which are built from it: members are initialised in order of
    // declaration.
    test::TempDir root;
    fs::path dev = root.path() / "dev";
    fs::path by_id = root.path() / "by-id";
    fs::path sys = root.path() / "sys";
};

TEST_F(PortsTable, eachComNameShowsItsDeviceWhyAndTheAdapterBehindIt) {
    const std::vector<PortRow> r = rows("[ports]\nCOM3=" + (dev / "ttyX9").string() +
                                        "\nCOM4=" + (by_id / "usb-Acme_Reader-if00").string() +
                                        "\nCOM5=/dev/no-such-node\n");
    // Fatal, since the loop below indexes up to r[9].
    ASSERT_EQ(r.size(), 10u);
    struct Row {
        std::size_t index;
        std::string device;
        std::string from;
        int by_id_index;
        bool exists;
        std::string by_id, maker, product, serial;
    };
    const std::string acm_by_id = (by_id / "usb-Acme_Reader-if00").string();
    // by_id_index counts from 1 and is 0 for a row from elsewhere. Row 9 is a node of the real
    // machine, so its existence is looked up, not fixed.
    const std::vector<Row> want = {
        // The by-id names in order: Acme sorts before FTDI.
        {0, acm_by_id, "by-id", 1, true, "usb-Acme_Reader-if00", "Acme", "Reader\x1b[2J", ""},
        {1, (by_id / "usb-FTDI_FT232R_A10K5XYZ-if00-port0").string(), "by-id", 2, true,
         "usb-FTDI_FT232R_A10K5XYZ-if00-port0", "FTDI", "FT232R USB UART", "A10K5XYZ"},
        {2, (dev / "ttyX9").string(), "setting", 0, true, "", "", "", ""},
        // A setting naming a by-id link: its name is found all the same.
        {3, acm_by_id, "setting", 0, true, "usb-Acme_Reader-if00", "Acme", "Reader\x1b[2J", ""},
        {4, "/dev/no-such-node", "setting", 0, false, "", "", "", ""},
        {9, "/dev/ttyS9", "ttyS", 0, fs::exists("/dev/ttyS9"), "", "", "", ""},
    };
    for (const Row& w : want) {
        const PortRow& got = r[w.index];
        SCOPED_TRACE(got.port);
        EXPECT_EQ(got.port, "COM" + std::to_string(w.index + 1));
        EXPECT_EQ(got.device, w.device);
        EXPECT_EQ(got.from, w.from);
        EXPECT_EQ(got.by_id_index, w.by_id_index);
        EXPECT_EQ(got.exists, w.exists);
        EXPECT_EQ(got.by_id, w.by_id);
        EXPECT_EQ(got.maker, w.maker);
        EXPECT_EQ(got.product, w.product);
        EXPECT_EQ(got.serial, w.serial);
    }
}

TEST_F(PortsTable, textAndJsonEscapeWhatTheDeviceSaysOfItself) {
    const std::vector<PortRow> r = rows("");
    const std::string text = ports_text(r);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no raw escape reaches a terminal";
    EXPECT_NE(text.find("Reader\\x1B[2J"), std::string::npos) << text;
    const std::string json = ports_json(r);
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
    // The escape byte first becomes the four characters \x1B, then JSON doubles their backslash,
    // so a parser gives back what the plain text shows.
    EXPECT_NE(json.find(R"("product":"Reader\\x1B[2J")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("from":"by-id","by_id_index":2,"exists":true)"), std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("serial":"A10K5XYZ"})"), std::string::npos) << json;
}

} // namespace
} // namespace tarvex::cli
