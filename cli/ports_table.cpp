/*
 * Works out what COM1 to COM10 lead to and renders the result as a table or as JSON Lines.
 * port_rows() does all the lookups: it asks the map for each port's choice, follows links to the
 * device node and reads the USB details for that node. ports_text() and ports_json() only format
 * finished rows. Rows hold unescaped bytes, with empty meaning unknown; escaping and the "-" or
 * null for unknown values are added on output.
 */
#include "cli/ports_table.h"

#include <QFileInfo>
#include <algorithm>

#include "cli/line_output.h"
#include "record/journal_line.h"
#include "settings/usb_details.h"

namespace tarvex::cli {

namespace {

std::string local(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

const char* from_name(PortChoice::From from) {
    switch (from) {
    case PortChoice::From::Setting:
        return "setting";
    case PortChoice::From::ById:
        return "by-id";
    case PortChoice::From::Ttys:
        return "ttyS";
    case PortChoice::From::None:
        break;
    }
    return "";
}

// A name for showing: file names are bytes; the ones that are not UTF-8
// are escaped, as are control bytes.
std::string shown(const std::string& bytes) {
    return record::escape_journal_text(bytes);
}

// Escapes before quoting, so bytes that are not UTF-8 do not reach the JSON string as they are.
std::string json_or_null(const std::string& bytes) {
    return bytes.empty() ? std::string("null") : json_string(shown(bytes));
}

} // namespace

std::vector<PortRow> port_rows(const PortMap& map, const QString& sys_root) {
    std::vector<PortRow> rows;
    for (int n = 1; n <= 10; ++n) {
        PortRow row;
        row.port = "COM" + std::to_string(n);
        const PortChoice choice = map.choice(QString::fromStdString(row.port));
        row.device = local(choice.device);
        row.from = from_name(choice.from);
        row.by_id_index = choice.by_id_index;
        // canonicalFilePath() resolves every link and is empty when the target is absent, so a
        // dangling link counts as a device that does not exist.
        const QString node = QFileInfo(choice.device).canonicalFilePath();
        row.exists = !choice.device.isEmpty() && !node.isEmpty();
        if (row.exists) {
            row.node = local(node);
            // Its stable name: the first by-id name that leads to it.
            for (const QString& link : map.by_id())
                if (QFileInfo(link).canonicalFilePath() == node) {
                    // Both sides were compared as resolved paths, so the name is found whether the
                    // port was set to the node itself or to some link to it.
                    row.by_id = local(QFileInfo(link).fileName());
                    break;
                }
            const UsbDetails usb = usb_details(node, sys_root);
            row.maker = local(usb.maker);
            row.product = local(usb.product);
            row.serial = local(usb.serial);
        }
        // A port without a device still gets its row, with the fields after exists left empty.
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string ports_text(const std::vector<PortRow>& rows) {
    const std::vector<std::string> heading = {"PORT",  "DEVICE", "FROM",    "EXISTS",
                                              "BY-ID", "MAKER",  "PRODUCT", "SERIAL"};
    // The heading is a row like the others, so its words count towards the column widths.
    std::vector<std::vector<std::string>> cells{heading};
    for (const PortRow& r : rows) {
        auto or_dash = [](const std::string& s) { return s.empty() ? std::string("-") : shown(s); };
        std::string from = r.from.empty() ? std::string("-") : r.from;
        // The second by-id adapter reads "by-id 2"; the index is 0 for other origins and is then
        // left out.
        if (r.by_id_index > 0)
            from += " " + std::to_string(r.by_id_index);
        cells.push_back({r.port, or_dash(r.device), from, r.exists ? "yes" : "no", or_dash(r.by_id),
                         or_dash(r.maker), or_dash(r.product), or_dash(r.serial)});
    }
    // Widths in characters (UTF-8 continuation bytes take no room).
    auto width = [](const std::string& s) {
        // Counts each byte that does not have the form 10xxxxxx: "é" is C3 A9, of which only C3
        // counts, giving width 1.
        return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
            return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        }));
    };
    std::vector<std::size_t> widths(heading.size(), 0);
    for (const auto& line : cells)
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], width(line[i]));
    std::string out;
    for (const auto& line : cells) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            // Pads to the widest cell plus two spaces: in a column of width 5, "COM1" gets 5 - 4 +
            // 2 = 3. The last column gets none, so lines carry no padding at the end.
            if (i + 1 < line.size())
                text.append(widths[i] - width(line[i]) + 2, ' ');
        }
        out += text + "\n";
    }
    return out;
}

std::string ports_json(const std::vector<PortRow>& rows) {
    std::string out;
    for (const PortRow& r : rows) {
        // port and from go in without escaping because port_rows() fills them from fixed plain
        // words; a caller building rows itself must keep to that.
        out += "{\"port\":\"" + r.port + "\",\"device\":" + json_or_null(r.device) +
               ",\"from\":" + (r.from.empty() ? std::string("null") : "\"" + r.from + "\"");
        // Unlike the unknown values, which appear as null, this key is absent when there is no
        // index.
        if (r.by_id_index > 0)
            out += ",\"by_id_index\":" + std::to_string(r.by_id_index);
        out += std::string(",\"exists\":") + (r.exists ? "true" : "false") +
               ",\"node\":" + json_or_null(r.node) + ",\"by_id\":" + json_or_null(r.by_id) +
               ",\"maker\":" + json_or_null(r.maker) + ",\"product\":" + json_or_null(r.product) +
               ",\"serial\":" + json_or_null(r.serial) + "}\n";
    }
    return out;
}

} // namespace tarvex::cli
