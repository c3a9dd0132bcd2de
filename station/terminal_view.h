// What the terminal shows of a station: the live table of ports redrawn in
// place, and the totals line or object printed at the end.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "station/station.h"

namespace qt70::station {

// "passed 3, failed 1, skipped 2, yield 75.0%, 41 units/h".
std::string TotalsLine(const Totals& totals, int64_t now_ms);
// {"event":"totals","passed":..,"failed":..,"skipped":..,"yield":..,"units_per_hour":..}
nlohmann::json TotalsToJson(const Totals& totals, int64_t now_ms);

// The table as lines, each ending in a newline: a heading, one line per
// port (port, state, progress, serial, last result, time), and the totals.
// Texts from outside (port names, serials, reasons) are escaped and cut to
// their column, so that no line is wider than `width` characters.
std::string RenderTable(const StationSnapshot& snapshot, int64_t now_ms, unsigned width = 100);

// Redraws a table in place on a terminal: moves the cursor up over the
// previous drawing and clears it before writing the new one.
class LiveTable {
 public:
  // The text to write: the cursor movement and the new drawing, with
  // `footer` (the last station message, escaped here) below the totals.
  std::string Redraw(const StationSnapshot& snapshot, int64_t now_ms, unsigned width,
                     const std::string& footer = "");

 private:
  unsigned m_lines = 0;  // lines drawn last time
};

}  // namespace qt70::station
