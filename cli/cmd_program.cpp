// qt70otp program CONFIG.xml: one programming run on CONFIG, as the dialog's
// Program button runs it (without the save: CONFIG is programmed as it is),
// as a production job: a serial number from a pool when asked, the
// verification of the chip after the run, and the run's record.

#include <cstdio>
#include <iostream>
#include <optional>

#include "base/escape.h"
#include "cli.h"
#include "console_operator.h"
#include "device/device_session.h"
#include "engine/trace.h"
#include "events.h"
#include "json_report.h"
#include "production/job.h"
#include "progress.h"
#include "run_exit.h"
#include "signals.h"
#include "station/worker_protocol.h"
#include "target.h"

namespace qt70::cli {

namespace {

prod::JobSettings Settings(const Options& options) {
  prod::JobSettings settings;
  settings.config = options.positional[0];
  settings.serial_pool = options.serial_pool;
  settings.db = options.db;
  settings.station = options.station;
  settings.verify = !options.no_verify;
  settings.record = !options.no_record;
  settings.target_kind = options.port.empty() ? "image" : "port";
  settings.target = options.port.empty() ? options.image : options.port;
  return settings;
}

// The job's comparison of a locked chip with the configuration, for the
// station: "match" when it holds the configuration (the serial number of a
// pool left out), else the fields that differ.
nlohmann::ordered_json LockedCheck(const std::vector<std::string>& differing) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const std::string& field : differing) fields.push_back(AsUtf8(field));
  return {{"verdict", fields.empty() ? "match" : "differs"},
          {"differing", fields.size()},
          {"fields", fields}};
}

// `outcome` gets the status of the run itself, before what became of its record.
int ProgramVerb(const Options& options, Session& session, std::optional<prod::ProgramJob>& job,
                int& outcome) {
  session.ui.assume_yes = options.yes;
  if (const int status = OpenTarget(options, session); status != kExitOk) {
    if (session.port_busy && options.doc)
      (*options.doc)[station::kDocPortProblem] = station::kPortProblemBusy;
    return status;
  }
  // The station's worker takes a port only when it is a chip: nothing is
  // reserved or recorded for one that is not.
  if (options.probe_first) {
    const int probed = RunCuttable(
        [&] { return ProbeOtpAccess(session.link, true) ? kExitOk : kExitDevice; }, [] {});
    if (probed == kExitDevice) {
      session.ui.MessageBox(kOtpNotSupported, "Error", MB_ICONERROR);
      if (options.doc) (*options.doc)[station::kDocPortProblem] = station::kPortProblemNotAChip;
    }
    if (probed != kExitOk) return probed;
  }
  EmitChipEvent();

  // The same question the dialog asks; without a terminal only --yes answers it.
  if (session.ui.MessageBox("This is only one time programmable.  Do you wish to proceed?",
                            "Confirm...", MB_YESNO | MB_ICONQUESTION) != IDYES) {
    if (StopSignal()) {
      std::cerr << "qt70otp: stopped by " << StopSignalName() << "; nothing was programmed.\n";
      return StopExitStatus();
    }
    std::cerr << "qt70otp: not confirmed; nothing was programmed\n";
    return kExitUsage;
  }

  COtpEngine& engine = session.engine;
  session.files.m_strXmlFile = options.positional[0];
  job.emplace(engine, session.link, session.files, Settings(options));
  job->onSerial = EmitSerialEvent;
  job->stopWaiting = [] { return StopSignal() != 0; };
  switch (job->Begin()) {
    case prod::ProgramJob::BeginStatus::Ok: break;
    case prod::ProgramJob::BeginStatus::StoreProblem:
      std::cerr << "qt70otp: " << EscapeControls(job->Problem()) << "; nothing was programmed"
                << (options.serial_pool.empty() ? " (--no-record programs without a record)" : "")
                << '\n';
      return kExitUsage;
    case prod::ProgramJob::BeginStatus::ConfigProblem:
      std::cerr << "qt70otp: " << EscapeControls(job->Problem()) << "; nothing was programmed\n";
      return kExitRejected;
  }

  // Before the burning starts a stop cuts the run at its next request; from
  // the first entry on, the run stops itself at the next entry boundary.
  bool cut = false;
  int status = RunCuttable(
      [&] {
        engine.program_file();
        if (engine.m_runResult != COtpEngine::RunResult::Interrupted)
          return ExitForRun(engine, session.files);
        // The entries before the stop are burnt and verified, the lock bit
        // is not: the same run, started again, skips what is there already.
        std::cerr << "qt70otp: stopped by "
                  << (StopSignal() ? StopSignalName() : "a failed write to standard output")
                  << ". " << engine.m_runMessage
                  << " Running the same command again finishes the chip.\n";
        return StopSignal() ? StopExitStatus() : kExitUsage;
      },
      [&] {
        cut = true;
        engine.otp_set_read();
      });

  // An image file that could not take a burn ends the run as a lost chip
  // does; say why, as qt70chip does for a served one.
  if (session.chip && session.chip->SaveFailures() != 0) {
    std::cerr << "qt70otp: cannot save the image: " << EscapeControls(session.chip->LastSaveError())
              << "; the burn was undone and the chip now answers no request\n";
  }
  job->AfterRun(cut);
  if (const auto& differing = job->LockedDifferences()) {
    if (options.doc) (*options.doc)[station::kDocLockedCheck] = LockedCheck(*differing);
    // A chip locked with another configuration is a failed unit, not one
    // programmed before: say so after the run's own locked box.
    if (!differing->empty())
      std::cerr << "qt70otp: "
                << EscapeControls(prod::LockedWithAnotherConfiguration(std::to_string(differing->size()), {}))
                << '\n';
  }
  if (!job->RunProblem().empty()) {
    std::cerr << "qt70otp: " << job->RunProblem() << '\n';
    if (status == kExitOk) status = kExitDevice;
  }
  if (const auto& report = job->Report(); report && job->Outcome() == prod::RunOutcome::Differs) {
    // What the chip holds that it should not, before the verdict.
    if (!options.doc)
      std::cout << prod::RenderVerifyTable(*report, EscapeControls(options.positional[0]));
    std::cerr << "qt70otp: " << EscapeControls(job->Verdict()) << '\n';
    if (status == kExitOk) status = kExitDiffers;
  }

  // The record carries the status the process ends with. A record that the
  // store cannot take now waits in the spool: the run's status stands.
  status = StatusAfterBoxes(status);
  outcome = status;
  if (!job->Finish(status)) {
    std::cerr << "qt70otp: " << EscapeControls(job->Problem()) << '\n';
    if (status == kExitOk) status = kExitUsage;
  }
  return status;
}

// The bytes that did not take, from the run's report of them
// ("AAA = VV m1 = MM m2 = MM" after its first line).
nlohmann::ordered_json FailedBytes(const COtpEngine& engine) {
  nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
  if (engine.m_nFailedBytes == 0) return bytes;
  for (const char* line = engine.m_failReport; *line;) {
    unsigned address = 0, value = 0, m1 = 0, m2 = 0;
    if (std::sscanf(line, "%x = %x m1 = %x m2 = %x", &address, &value, &m1, &m2) == 4)
      bytes.push_back(
          {{"address", address}, {"value", value}, {"mask_bank1", m1}, {"mask_bank2", m2}});
    while (*line && *line != '\n') ++line;
    if (*line) ++line;
  }
  return bytes;
}

// The run's own words: the text of the last box it showed (its outcome or
// its failure), the verification's verdict when the chip differs.
std::string RunMessage(const COtpEngine& engine, const std::optional<prod::ProgramJob>& job) {
  if (job && job->Outcome() == prod::RunOutcome::Differs && job->Report()) return job->Verdict();
  if (job && !job->RunProblem().empty()) return job->RunProblem();
  if (engine.m_runResult == COtpEngine::RunResult::Interrupted) return engine.m_runMessage;
  const auto& boxes = BoxesShown();
  for (auto box = boxes.rbegin(); box != boxes.rend(); ++box)
    if ((box->style & MB_TYPEMASK) != MB_YESNO) return box->text;
  if (job && !job->Problem().empty()) return job->Problem();
  return "";
}

void DescribeJob(const COtpEngine& engine, const std::optional<prod::ProgramJob>& job,
                 const std::string& config, nlohmann::ordered_json& doc) {
  doc["serial"] = job && job->Reserved() ? nlohmann::ordered_json(job->Reserved()->serial)
                                         : nlohmann::ordered_json(nullptr);
  doc["serial_end"] = job && job->End() ? nlohmann::ordered_json(prod::NumberEndName(*job->End()))
                                        : nlohmann::ordered_json(nullptr);
  doc["verification"] =
      prod::VerificationName(job ? job->VerificationResult() : prod::Verification::NotRun);
  if (job && job->Report())
    doc["verify"] = prod::VerifyJson(*job->Report(), config);
  doc["record_id"] = job && job->RecordId() ? nlohmann::ordered_json(*job->RecordId())
                                            : nlohmann::ordered_json(nullptr);
  // True when the record (or the number's end) waits in the spool for the store.
  doc[station::kDocRecordSpooled] = job && !job->Spooled().empty();
  const std::string message = RunMessage(engine, job);
  doc["message"] = message.empty() ? nlohmann::ordered_json(nullptr)
                                   : nlohmann::ordered_json(AsUtf8(message));
}

void DescribeRun(const COtpEngine& engine, int status, nlohmann::ordered_json& doc) {
  doc["result"] = RunResultName(engine, status);
  // A run that read the chip and the file has a list: at least the lock bit.
  if (engine.m_nWriteCount + engine.m_nWriteOverflow == 0) return;
  doc["entries"] = {{"planned", engine.m_nWriteCount + engine.m_nWriteOverflow},
                    {"done", engine.m_nEntriesDone}};
  doc["failed_bytes"] = FailedBytes(engine);
}

}  // namespace

int cmd_program(const Options& options) {
  if (options.positional.size() != 1) return Usage("program needs exactly one CONFIG.xml");
  if (options.events_fd >= 0) {
    if (const std::string problem = CheckEventsFd(options.events_fd); !problem.empty())
      return Usage(problem);
  }
  SetEventsFd(options.events_fd);
  Session session;
  std::optional<prod::ProgramJob> job;
  // The trace keeps clear of the progress line on a terminal.
  std::FILE* const trace = trace_out;
  trace_out = TraceStream();
  int outcome = -1;
  const int status = ProgramVerb(options, session, job, outcome);
  trace_out = trace;
  ClearProgress();
  if (job) {
    for (const std::string& note : job->Notes()) std::cerr << "qt70otp: " << EscapeControls(note) << '\n';
  }
  if (job && job->Reserved() && job->End())
    std::cerr << "qt70otp: serial number " << job->Reserved()->serial << " "
              << prod::NumberEndName(*job->End())
              << (job->Spooled().empty() ? "" : " (waiting in the spool for the store)") << '\n';
  SetEventsFd(-1);
  if (options.doc) {
    (*options.doc)["exit"] = nullptr;  // the status printed, filled in at the end
    // How the run ended, whatever became of its record.
    DescribeRun(session.engine, outcome >= 0 ? outcome : status, *options.doc);
    DescribeJob(session.engine, job, options.positional[0], *options.doc);
  }
  return status;
}

}  // namespace qt70::cli
