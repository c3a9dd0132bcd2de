#include "station/worker_protocol.h"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "base/run_outcome.h"
#include "production/burn_record.h"
#include "production/verify.h"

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
std::string WorkerMessage(const nlohmann::json& doc, const std::string& err, int exit_status) {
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
  return "worker ended with exit status " + std::to_string(exit_status);
}

}  // namespace

std::string EncodeChipEvent() { return Line({{"event", "chip"}}); }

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
    if (kind == "chip") {
      WorkerEvent chip;
      chip.kind = WorkerEvent::Kind::Chip;
      events.push_back(chip);
    } else if (kind == "serial" && event.contains("serial") && event["serial"].is_string()) {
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

bool WorkerDocumentWritten(const std::string& out) {
  // The document is printed indented: only its own closing brace starts a
  // line (or it is one line). Parsed only then, so that a worker's lines
  // cost no parse each.
  const size_t last = out.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || out[last] != '}') return false;
  if (last > 0 && out[last - 1] != '\n' && out.rfind('\n', last) != std::string::npos)
    return false;
  return nlohmann::json::parse(out, nullptr, false).is_object();
}

namespace {

// A locked chip is "already programmed" only when it holds the
// configuration; the worker compared it (its "locked_check").
void JudgeLocked(const nlohmann::json& doc, UnitEnd& end) {
  end.result = OutcomeName(RunOutcome::Locked);
  const nlohmann::json* check = nullptr;
  if (doc.is_object() && doc.contains(kDocLockedCheck) && doc[kDocLockedCheck].is_object())
    check = &doc[kDocLockedCheck];
  const std::string verdict =
      check && check->contains("verdict") && (*check)["verdict"].is_string()
          ? (*check)["verdict"].get<std::string>()
          : std::string();
  if (verdict == "match") {
    end.verdict = UnitVerdict::Skipped;
    end.reason = kReasonAlreadyProgrammed;
    return;
  }
  end.verdict = UnitVerdict::Failed;
  if (verdict != "differs") {
    end.reason = "locked, and not compared with the configuration";
    return;
  }
  const nlohmann::json& differing = check->contains("differing") ? (*check)["differing"]
                                                                 : nlohmann::json();
  // The fields on a line of their own, for the tip: the words the worker's
  // record gives the unit.
  std::vector<std::string> fields;
  if (check->contains("fields") && (*check)["fields"].is_array()) {
    for (const nlohmann::json& field : (*check)["fields"])
      if (field.is_string()) fields.push_back(field.get<std::string>());
  }
  end.reason = prod::LockedWithAnotherConfiguration(
      differing.is_number_unsigned() ? std::to_string(differing.get<uint64_t>()) : "some", fields);
}

}  // namespace

UnitEnd JudgeWorkerEnd(int wait_status, bool timed_out, const std::string& out,
                       const std::string& err) {
  UnitEnd end;
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  const bool has_doc = doc.is_object();
  auto text = [&](const char* key) {
    return has_doc && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>()
                                                                : std::string();
  };
  const std::string result = text("result");
  const bool signalled = WIFSIGNALED(wait_status);

  // Stopped by the station after the time limit (it had no document then),
  // or killed before it wrote one: no account of its own. One stopped by
  // SIGTERM may still have written its document and record on its way out,
  // and then its record stands.
  if (timed_out || (signalled && !has_doc)) {
    end.station_records = !has_doc;
    end.verdict = UnitVerdict::Failed;
    end.result = OutcomeName(RunOutcome::DeviceError);
    end.exit_status = signalled ? SignalExitStatus(WTERMSIG(wait_status)) : kExitWorkerStopped;
    end.reason = timed_out
                     ? kReasonTimeLimit
                     : "worker crashed (signal " + std::to_string(WTERMSIG(wait_status)) + ")";
    return end;
  }

  // The worker's own account: its document decides, however the process
  // ended after writing it.
  if (!signalled) {
    end.exit_status = WEXITSTATUS(wait_status);
  } else if (doc.contains("exit_status") && doc["exit_status"].is_number_integer()) {
    end.exit_status = doc["exit_status"].get<int>();
  } else {
    end.exit_status = SignalExitStatus(WTERMSIG(wait_status));
  }
  end.record_pending = has_doc && doc.contains(kDocRecordSpooled) &&
                       doc[kDocRecordSpooled].is_boolean() && doc[kDocRecordSpooled].get<bool>();
  const std::string number_end = text("serial_end");
  if (number_end == prod::NumberEndName(prod::NumberEnd::Burnt) ||
      number_end == prod::NumberEndName(prod::NumberEnd::Failed))
    end.serial = text("serial");

  const std::string problem = text(kDocPortProblem);
  if (problem == kPortProblemNotAChip || problem == kPortProblemBusy) {
    const bool busy = problem == kPortProblemBusy;
    end.verdict = busy ? UnitVerdict::Busy : UnitVerdict::NotAChip;
    end.result = result.empty() ? kResultNotRun : result;
    end.reason = busy ? kReasonBusy : kReasonNotAChip;
    return end;
  }
  if (end.exit_status == kExitOk) {
    end.verdict = UnitVerdict::Passed;
    end.result = result.empty() ? OutcomeName(RunOutcome::Success) : result;
  } else if (end.exit_status == ExitStatusFor(RunOutcome::Locked) ||
             result == OutcomeName(RunOutcome::Locked)) {
    JudgeLocked(doc, end);
  } else {
    end.verdict = UnitVerdict::Failed;
    end.result = result.empty() ? OutcomeName(RunOutcome::DeviceError) : result;
    end.reason = WorkerMessage(doc, err, end.exit_status);
    // Stopped between entries: the chip is not locked, and the same run
    // finishes it. The worker's words follow on the next line.
    if (end.result == OutcomeName(RunOutcome::Interrupted))
      end.reason = std::string(kReasonInterrupted) + "\n" + end.reason;
  }
  return end;
}

}  // namespace qt70::station
