// The station's events as the terminal reports them when it draws no live
// table: one JSON object per event (`station --json`) or one plain line.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "station/station.h"

namespace qt70::station {

// "port-added", "port-removed", "unit-started", "progress", "unit-done", "message".
const char* EventKindName(StationEvent::Kind kind);

// The event as one JSON object (one line of `station --json`).
nlohmann::json EventToJson(const StationEvent& event);
// The event as one plain line (stdout not a terminal), without a newline.
std::string EventToLine(const StationEvent& event);

}  // namespace qt70::station
