#include "station/event_format.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/escape.h"

namespace qt70::station {

const char* EventKindName(StationEvent::Kind kind) {
  switch (kind) {
    case StationEvent::Kind::PortAdded: return "port-added";
    case StationEvent::Kind::PortRemoved: return "port-removed";
    case StationEvent::Kind::UnitStarted: return "unit-started";
    case StationEvent::Kind::Progress: return "progress";
    case StationEvent::Kind::UnitDone: return "unit-done";
    case StationEvent::Kind::PortChecked: return "port-checked";
    case StationEvent::Kind::Message: return "message";
  }
  return "message";
}

// Every text member goes in as UTF-8 (invalid bytes replaced): a port's
// name is whatever bytes the system gave it, and a worker's words may come
// from its stderr.
nlohmann::json EventToJson(const StationEvent& event) {
  nlohmann::json j;
  j["event"] = EventKindName(event.kind);
  j["at_ms"] = event.at_ms;
  if (event.kind == StationEvent::Kind::Message) {
    j["text"] = Utf8Text(event.text);
    return j;
  }
  const PortStatus& p = event.port;
  j["port"] = Utf8Text(p.port);
  j["state"] = PortStateName(p.state);
  j["present"] = p.present;
  if (event.kind == StationEvent::Kind::Progress || p.total > 0) {
    j["entry"] = p.entry;
    j["total"] = p.total;
  }
  if (!p.serial.empty()) j["serial"] = Utf8Text(p.serial);
  if (event.kind == StationEvent::Kind::PortChecked) j["reason"] = Utf8Text(p.reason);
  if (event.kind == StationEvent::Kind::UnitDone) {
    j["result"] = Utf8Text(p.result);
    j["reason"] = Utf8Text(p.reason);
    j["exit_status"] = p.exit_status;
    j["started_ms"] = p.started_ms;
    j["ended_ms"] = p.ended_ms;
    if (p.record_pending) j["record_pending"] = true;
  }
  return j;
}

std::string EventToLine(const StationEvent& event) {
  const PortStatus& p = event.port;
  const std::string port = ShownText(p.port);
  switch (event.kind) {
    case StationEvent::Kind::PortAdded: return port + ": chip present";
    case StationEvent::Kind::PortRemoved: return port + ": chip removed";
    case StationEvent::Kind::UnitStarted: return port + ": programming";
    case StationEvent::Kind::Progress:
      return port + ": entry " + std::to_string(p.entry) + " of " + std::to_string(p.total);
    case StationEvent::Kind::UnitDone: {
      // Appended piece by piece: "text" + string trips a false -Wrestrict
      // of GCC 12 at -O3.
      std::string line = port + ": " + PortStateName(p.state);
      // Appended piece by piece: GCC 12 at -O3 takes a literal followed by
      // a temporary for overlapping copies (a false -Wrestrict).
      if (!p.serial.empty()) line.append(" ").append(ShownText(p.serial));
      if (p.state != PortState::Passed && !p.reason.empty())
        line.append(" (").append(ShownText(p.reason)).append(")");
      if (p.record_pending) line += " (record pending)";
      const int64_t ms = p.ended_ms - p.started_ms;
      char took[32];
      std::snprintf(took, sizeof took, " in %.1f s", static_cast<double>(ms) / 1000.0);
      return line + took;
    }
    case StationEvent::Kind::PortChecked: {
      std::string line = port;
      line.append(": ").append(ShownText(p.reason));
      if (p.state == PortState::Busy) line += "; tried again soon";
      return line;
    }
    case StationEvent::Kind::Message: {
      std::string line = "station: ";
      line += ShownText(event.text);
      return line;
    }
  }
  return "";
}

}  // namespace qt70::station
