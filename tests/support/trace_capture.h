// Captures the engine's diagnostic trace for the lifetime of the object,
// at a chosen trace level.
#pragma once

#include <cstdio>
#include <string>

#include "engine/trace.h"

namespace qt70::test {

class TraceCapture {
 public:
  // The trace goes to a temporary file (open_memstream is not on Windows),
  // read back whole by Text().
  explicit TraceCapture(int level = 0) : saved_level_(verbose), saved_out_(trace_out) {
    verbose = level;
    stream_ = std::tmpfile();
    trace_out = stream_;
  }
  ~TraceCapture() {
    trace_out = saved_out_;
    verbose = saved_level_;
    if (stream_) std::fclose(stream_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Everything traced so far.
  std::string Text() {
    std::string text;
    if (!stream_) return text;
    std::fflush(stream_);
    std::rewind(stream_);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream_)) > 0;) text.append(buffer, n);
    std::fseek(stream_, 0, SEEK_END);  // later lines go after these
    return text;
  }

 private:
  int saved_level_;
  std::FILE* saved_out_;
  std::FILE* stream_ = nullptr;
};

}  // namespace qt70::test
