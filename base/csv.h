// CSV text as RFC 4180 has it: fields separated by commas, lines ended by
// CR LF, a field that holds a comma, a quote or a line break between double
// quotes with its quotes doubled.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt70 {

// Writes one line: the fields separated by commas, each quoted only when it
// has to be, an absent field as an empty one, then CR LF.
void WriteCsvLine(std::ostream& out, const std::vector<std::optional<std::string>>& fields);

// Reads CSV text: the lines, each a list of fields. A line may end in CR
// LF, LF or CR; a quoted field may span lines. Nothing, with `problem` set
// ("the CSV text has a quote that is not closed (line N)"), when a quote is
// never closed.
std::optional<std::vector<std::vector<std::string>>> ReadCsvLines(std::istream& in,
                                                                  std::string* problem);

}  // namespace qt70
