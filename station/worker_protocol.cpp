#include "station/worker_protocol.h"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "base/run_outcome.h"

namespace qt70::station {

namespace {

std::string Line(const nlohmann::ordered_json& event) {
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// The reason a worker gave for its failure, in words for the operator.
std::string WorkerMessage(const nlohmann::json& doc, const std::string& err, int wait_status) {
  if (doc.is_object()) {
    if (doc.contains("message") && doc["message"].is_string() &&
        !doc["message"].get<std::string>().empty())
      return doc["message"].get<std::string>();
    // Without a message of its own: the last message box, else the last note.
    for (const char* key : {"messages", "notes"}) {
      if (!doc.contains(key) || !doc[key].is_array() || doc[key].empty()) continue;
      const nlohmann::json& last = doc[key].back();
      if (last.is_string()) return last.get<std::string>();
      if (last.is_object() && last.contains("text") && last["text"].is_string())
        return last["text"].get<std::string>();
    }
    if (doc.contains("result") && doc["result"].is_string())
      return doc["result"].get<std::string>();
  }
  // Its stderr: the first of its own notes ("qt70otp: ..."), else the last line.
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    if (err.compare(at, 9, "qt70otp: ") == 0) return err.substr(at + 9, nl - at - 9);
    at = nl + 1;
  }
  if (const std::string line = LastLine(err); !line.empty()) return line;
  return "worker ended with exit status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace

std::string EncodeSerialEvent(const std::string& serial) {
  return Line({{"event", "serial"}, {"serial", serial}});
}

std::string EncodeProgressEvent(unsigned entry, unsigned total) {
  return Line({{"event", "progress"}, {"entry", entry}, {"total", total}});
}

std::vector<WorkerEvent> TakeWorkerEvents(std::string& buffer) {
  std::vector<WorkerEvent> events;
  size_t start = 0;
  for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    const nlohmann::json event =
        nlohmann::json::parse(buffer.substr(start, nl - start), nullptr, false);
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) continue;
    const std::string kind = event["event"].get<std::string>();
    if (kind == "serial" && event.contains("serial") && event["serial"].is_string()) {
      WorkerEvent serial;
      serial.kind = WorkerEvent::Kind::Serial;
      serial.serial = event["serial"].get<std::string>();
      events.push_back(std::move(serial));
    } else if (kind == "progress" && event.contains("entry") && event.contains("total") &&
               event["entry"].is_number_integer() && event["total"].is_number_integer() &&
               event["entry"].get<int>() >= 0 && event["total"].get<int>() >= 0) {
      WorkerEvent progress;
      progress.kind = WorkerEvent::Kind::Progress;
      progress.entry = event["entry"].get<unsigned>();
      progress.total = event["total"].get<unsigned>();
      events.push_back(progress);
    }
  }
  buffer.erase(0, start);
  return events;
}

UnitEnd JudgeWorkerEnd(int wait_status, bool timed_out, const std::string& out,
                       const std::string& err) {
  UnitEnd end;
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  const bool has_doc = doc.is_object();
  auto text = [&](const char* key) {
    return has_doc && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>()
                                                                : std::string();
  };
  end.serial = text("serial");
  const std::string result = text("result");

  // A worker that was killed left no record; one stopped by SIGTERM after
  // the time limit may still have written its document and record, and
  // then its own account stands.
  const bool signalled = WIFSIGNALED(wait_status);
  end.station_records = signalled || (timed_out && !has_doc);
  if (timed_out || signalled) {
    end.verdict = UnitVerdict::Failed;
    end.result = OutcomeName(RunOutcome::DeviceError);
    end.exit_status = signalled ? SignalExitStatus(WTERMSIG(wait_status)) : kExitWorkerStopped;
    end.reason = timed_out
                     ? "worker stopped after the time limit"
                     : "worker crashed (signal " + std::to_string(WTERMSIG(wait_status)) + ")";
    return end;
  }
  end.exit_status = WEXITSTATUS(wait_status);
  const char* const locked = OutcomeName(RunOutcome::Locked);
  if (end.exit_status == kExitOk) {
    end.verdict = UnitVerdict::Passed;
    end.result = result.empty() ? OutcomeName(RunOutcome::Success) : result;
  } else if (end.exit_status == ExitStatusFor(RunOutcome::Locked) || result == locked) {
    end.verdict = UnitVerdict::Skipped;
    end.result = result.empty() ? locked : result;
    end.reason = "already programmed";
  } else {
    end.verdict = UnitVerdict::Failed;
    end.result = result.empty() ? OutcomeName(RunOutcome::DeviceError) : result;
    end.reason = WorkerMessage(doc, err, wait_status);
  }
  return end;
}

}  // namespace qt70::station
