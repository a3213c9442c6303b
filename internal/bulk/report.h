// Text helpers of the batch report, exposed for tests.
#ifndef ZARN_BULK_REPORT_H_
#define ZARN_BULK_REPORT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bulk::detail {

// Characters of UTF-8 text; a byte that starts no valid sequence counts as one.
size_t CharCount(std::string_view s);
// s padded with spaces to width characters, on the right or the left.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

// rel as the name column shows it: longer than 60 bytes becomes "…" and at
// most its last 59 bytes, starting on a character.
std::string ShownName(std::string_view rel);

// An error's text on one table row: its lines trimmed and joined with "; ",
// without empty lines and repeats. A line repeats an earlier one that is the
// same or ends in ": " and the line (libvips tends to say a thing twice, the
// first time after the operation's name).
std::string OneLine(std::string_view text);

// Saved share of the input: "-" for an empty input, else "%.1f%%".
std::string Pct(int64_t in, int64_t out);

// d rounded to milliseconds in Go's duration form: "850ms", "1.5s", "1m1.234s", "0s".
std::string GoDuration(std::chrono::nanoseconds d);

}  // namespace bulk::detail

#endif  // ZARN_BULK_REPORT_H_
