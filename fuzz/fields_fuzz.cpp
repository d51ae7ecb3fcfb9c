// get_field and the REC_ID UID text on any line. A field holds no delimiter
// and stands in the line where the walk says; a UID text is made only of the
// fourth field's own characters, in order, as pairs separated by spaces.

#include "fuzz/fuzz_input.h"
#include "link/reply_lines.h"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const int n = in.byte() % 8;
    const std::string line = in.rest();

    const std::string field = get_field(line, n);
    FUZZ_CHECK(field.find_first_of(" ;") == std::string::npos);
    if (!field.empty())
        FUZZ_CHECK(line.find(field) != std::string::npos);
    if (n <= 0)
        FUZZ_CHECK(field.empty());

    const auto uid = rec_id_uid(line);
    FUZZ_CHECK(uid.has_value() == (get_field(line, 2) == "REC_ID"));
    if (uid) {
        const std::string fourth = get_field(line, 4);
        const std::string from =
            fourth.size() > 1 ? fourth.substr(1, std::min<std::size_t>(16, fourth.size() - 1))
                              : "";
        std::string joined;
        for (std::size_t i = 0; i < uid->size(); ++i) {
            // Every third character is a separator.
            if (i % 3 == 2)
                FUZZ_CHECK((*uid)[i] == ' ');
            else
                joined += (*uid)[i];
        }
        FUZZ_CHECK(joined == from);
        FUZZ_CHECK(uid->empty() || uid->back() != ' ');
    }
    return 0;
}
