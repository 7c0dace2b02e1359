// The records of a list or of --files0-from's file: pieces ended by LF or
// NUL, read as they come, so that nothing holds a whole list that streams.
// The one place that splits them: -c's lists, --update's list (held whole,
// fed at once) and --files0-from's names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tth::cli {

struct record {
    // Without its end; LF records also without the first one's BOM and the CR before the LF.
    std::string text;
    size_t number = 0;     // 1 for the first
    bool overlong = false; // longer than most: text left empty, the bytes passed over
    bool ended = false;    // its end was there (the last record may go without)
    bool cr = false;       // LF records: a CR ended it (before its LF, or at the end of the input)
    bool bom = false;      // LF records: the first began with a UTF-8 byte order mark
};

struct record_reader {
    char end = '\n';
    size_t most = SIZE_MAX;
    std::string_view pending;  // fed bytes not split yet
    std::string text;          // the record being gathered
    bool overlong = false;
    size_t number = 0;
    bool finished = false;
    std::vector<char> buffer;  // records_read's
};

// A reader of records ended by end ('\n' or '\0'), each at most most bytes.
void records_start(record_reader* r, char end, size_t most = SIZE_MAX);
// Bytes to split; they stay the caller's until records_take returns false.
void records_feed(record_reader* r, std::string_view bytes);
// The next record that the bytes fed end: true; false when more are needed.
bool records_take(record_reader* r, record* out);
// At the end of the input: true with the last record when it had no end
// (some byte after the last end, or an overlong piece), else false.
bool records_finish(record_reader* r, record* out);
// Whether records_take gives a record without more bytes.
bool records_ready(const record_reader* r);

enum class record_read { record, end, error };
// The next record of fd, reading with plain reads of what is there (a line
// that has come is handed out while the rest of a slow input is on its
// way): record with *out, end, or error with *error an OS error value.
record_read records_read(record_reader* r, int fd, record* out, int* error);

}  // namespace tth::cli
