// --events-fd N: while `program` works, one JSON object per line on file
// descriptor N, for the station that runs it as a worker (the events and
// their encoding are the station's protocol, station/worker_protocol.h).
// Each line goes out whole in one write(2), so that a reader never sees half
// of one. A write that fails (the reader went away) is dropped: the run
// neither stops nor fails for it.
#pragma once

#include <string>

namespace qt70::cli {

// Starts writing events to `fd` (-1: none).
void SetEventsFd(int fd);
// Checks a descriptor given with --events-fd: "" when it can take events,
// else what is wrong with it.
std::string CheckEventsFd(int fd);

void EmitChipEvent();
void EmitSerialEvent(const std::string& serial);
void EmitProgressEvent(unsigned entry, unsigned total);

}  // namespace qt70::cli
