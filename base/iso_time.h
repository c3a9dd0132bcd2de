// Times as ISO 8601 text: what records, exports and `records --since` carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qt70 {

// Milliseconds since the epoch as ISO 8601 UTC, "2024-05-01T10:20:30.123Z".
std::string FormatIsoTime(int64_t ms);
// Parses an ISO 8601 time: a date "YYYY-MM-DD", optionally followed by 'T'
// (or a space) and "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff", optionally
// followed by 'Z' or an offset "+HH:MM" / "-HH:MM". A time without a zone is
// local time. Returns milliseconds since the epoch, or nothing with `problem` set.
std::optional<int64_t> ParseIsoTime(std::string_view text, std::string* problem);

}  // namespace qt70
