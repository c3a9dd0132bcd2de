// The terminal's views of the station.

#include "station/terminal_view.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/escape.h"

namespace qt70::station {

namespace {

// `text` as shown (ShownText) and cut (with "~") or padded to `width`
// bytes. A character of several bytes counts as several columns (close
// enough for the ASCII names that ports and serial numbers have), and a cut
// never splits one.
std::string Cell(const std::string& text, size_t width) {
  std::string cell = ShownText(text);
  if (cell.size() > width) {
    size_t cut = width - 1;
    while (cut > 0 && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80) --cut;
    cell = cell.substr(0, cut) + "~";
  }
  cell.resize(std::max(width, cell.size()), ' ');
  return cell;
}

// "41 units/h", or "-" while there is no rate yet.
std::string Rate(const Totals& totals, int64_t now_ms) {
  const std::optional<double> rate = totals.UnitsPerHour(now_ms);
  if (!rate) return "- units/h";
  char text[40];
  std::snprintf(text, sizeof text, "%.0f units/h", *rate);
  return text;
}

std::string Duration(int64_t ms) {
  char text[32];
  if (ms < 60000) std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  else std::snprintf(text, sizeof text, "%lld:%02lld min", static_cast<long long>(ms / 60000),
                     static_cast<long long>(ms / 1000 % 60));
  return text;
}

}  // namespace

std::string TotalsLine(const Totals& totals, int64_t now_ms) {
  char text[160];
  std::snprintf(text, sizeof text, "passed %u, failed %u, skipped %u, yield %.1f%%, ",
                totals.passed, totals.failed, totals.skipped, totals.Yield() * 100.0);
  return text + Rate(totals, now_ms);
}

nlohmann::json TotalsToJson(const Totals& totals, int64_t now_ms) {
  const std::optional<double> rate = totals.UnitsPerHour(now_ms);
  return {{"event", "totals"},
          {"passed", totals.passed},
          {"failed", totals.failed},
          {"skipped", totals.skipped},
          {"yield", totals.Yield()},
          {"units_per_hour", rate ? nlohmann::json(*rate) : nlohmann::json(nullptr)}};
}

std::string RenderTable(const StationSnapshot& snapshot, int64_t now_ms, unsigned width) {
  width = std::max(width, 60u);
  // Fixed columns; the last result takes what is left.
  constexpr size_t kPort = 14, kState = 12, kProgress = 9, kSerial = 16, kTime = 10;
  const size_t fixed = kPort + kState + kProgress + kSerial + kTime + 5;
  const size_t result = width > fixed + 8 ? width - fixed - 1 : 8;
  auto row = [&](const std::string& port, const std::string& state, const std::string& progress,
                 const std::string& serial, const std::string& last, const std::string& time) {
    std::string line = Cell(port, kPort) + " " + Cell(state, kState) + " " +
                       Cell(progress, kProgress) + " " + Cell(serial, kSerial) + " " +
                       Cell(time, kTime) + " " + Cell(last, result);
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
  };
  std::string out = row("PORT", "STATE", "PROGRESS", "SERIAL", "LAST RESULT", "TIME");
  for (const PortStatus& p : snapshot.ports) {
    std::string progress;
    if (p.state == PortState::Programming && p.total > 0)
      // Entries done of the list: the entry next is one further on.
      progress = std::to_string(std::min(p.entry > 0 ? p.entry - 1 : 0, p.total)) + "/" +
                 std::to_string(p.total);
    std::string last = p.result;
    // The reason's first line: the cell is one line of the table.
    if (p.state == PortState::NotAChip || p.state == PortState::Busy)
      last = p.reason.substr(0, p.reason.find('\n'));
    else if (!p.reason.empty() && p.state != PortState::Passed)
      last += ": " + p.reason.substr(0, p.reason.find('\n'));
    if (p.record_pending) last += " (record pending)";
    std::string time;
    if (p.started_ms > 0)
      time = Duration((p.state == PortState::Programming ? now_ms : p.ended_ms) - p.started_ms);
    std::string state = PortStateName(p.state);
    if (!p.present && p.state != PortState::Programming && p.state != PortState::Idle)
      state += "*";  // the chip has gone; the tile keeps its last unit
    out += row(p.port, state, progress, p.serial, last, time);
  }
  if (snapshot.ports.empty()) out += "(no chip on a watched port yet)\n";
  out += TotalsLine(snapshot.totals, now_ms);
  if (snapshot.stopping) out += " - stopping";
  out += "\n";
  return out;
}

std::string LiveTable::Redraw(const StationSnapshot& snapshot, int64_t now_ms, unsigned width,
                              const std::string& footer) {
  std::string table = RenderTable(snapshot, now_ms, width);
  if (!footer.empty()) table += Cell(footer, std::max(width, 60u) - 1) + "\n";
  std::string out;
  // Up to the first line of the last drawing, then clear to the end.
  if (m_lines > 0) out += "\x1b[" + std::to_string(m_lines) + "F";
  out += "\x1b[J" + table;
  m_lines = static_cast<unsigned>(std::count(table.begin(), table.end(), '\n'));
  return out;
}

}  // namespace qt70::station
