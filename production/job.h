// One production run of the programming engine, as `qt70otp program` and
// the dialog's Program button both run it: an optional serial number from a
// pool, the engine's programming run, one read of the chip's 512 bytes
// afterwards that serves both the verification and the record, and the
// record with the end of the reservation in one commit.
//
// Use, in this order:
//   ProgramJob job(engine, link, files, settings);
//   job.Begin()            opens the store, reserves a number (durably,
//                          before any request can burn) and writes the copy
//                          of the configuration that holds it;
//   engine.program_file()  the caller runs it (through its own stop
//                          handling), reading job.ConfigToProgram();
//   job.AfterRun(...)      reads the chip once, verifies, decides the outcome;
//   job.Finish(status)     stores the record and ends the reservation.
// The caller's own configuration file is never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "burn_record.h"
#include "config/config_files.h"
#include "device/device_link.h"
#include "engine/otp_engine.h"
#include "store.h"
#include "verify.h"

namespace qt70::prod {

// This build's version, as records carry it.
const char* ToolVersion();

struct JobSettings {
  std::string config;       // the operator's configuration file, as given
  std::string serial_pool;  // take a serial number from this pool; "" for none
  std::string db;           // the store; "" for $QT70OTP_DB or the default file
  std::string station;      // the station name; "" for the host name
  bool verify = true;       // verify the chip after a completed run
  bool record = true;       // leave a record of the run
  std::string target_kind;  // "port" or "image"
  std::string target;       // the port name or the image file
};

// The command line's exit status for a run that ended so, which records of
// the dialog's runs carry too: the table's (base/run_outcome.h).
using qt70::ExitStatusFor;

class ProgramJob {
 public:
  ProgramJob(COtpEngine& engine, CDeviceLink& link, CConfigFiles& files, JobSettings settings);
  ~ProgramJob();  // removes the private copy of the configuration
  ProgramJob(const ProgramJob&) = delete;
  ProgramJob& operator=(const ProgramJob&) = delete;

  // Called once a number is reserved, with the serial number, before the
  // run starts (the station's worker reports it at once).
  std::function<void(const std::string& serial)> onSerial;

  enum class BeginStatus {
    Ok,
    StoreProblem,   // the store cannot be opened, or no number could be reserved
    ConfigProblem,  // the configuration cannot be read or given the serial number
  };
  // Prepares the run; nothing is sent to the chip. On a problem, Problem()
  // says what is wrong and a number taken is already given back.
  BeginStatus Begin();
  const std::string& Problem() const { return m_problem; }

  // The file the engine is to program: the private copy that holds the
  // serial number, or the operator's file. Begin points the reader at it.
  const std::string& ConfigToProgram() const { return m_programmed; }
  // The serial number reserved, if any.
  const std::optional<Reservation>& Reserved() const { return m_reservation; }

  // After the engine's run: when the run completed (success or bits
  // failed) and a verification or a record is wanted, reads the chip's 512
  // bytes once and verifies them against the request the engine holds.
  // `stopped` says that the run was stopped from outside before it ended
  // by itself (a stop signal cut a request): the outcome is then
  // "interrupted". Puts the reader back on the operator's file.
  void AfterRun(bool stopped);

  RunOutcome Outcome() const { return m_outcome; }
  // Why AfterRun turned a completed run into a device error ("" when not).
  const std::string& RunProblem() const { return m_runProblem; }
  Verification VerificationResult() const { return m_verification; }
  // The verification's report; only when it ran.
  const std::optional<VerifyReport>& Report() const { return m_report; }
  // The verification's verdict line, "" when it did not run.
  std::string Verdict() const;
  // True once a request of this run reached the chip's port.
  bool ReachedChip() const;
  // True once an OTP write request of this run was sent.
  bool OtpWriteSent() const;
  uint64_t RequestsSent() const;

  // Leaves time out of the record's duration: the time a box of the run
  // waited for the operator (the dialog's outcome box) is not the run's.
  void LeaveOutOfDuration(int64_t microseconds) { m_leftOutUs += microseconds; }

  // Stores the record of a run that reached the chip (unless records are
  // off) and ends the reservation: burnt, failed or released. `exit_status`
  // is the status the run ends with. False when the store refused: Problem()
  // says why; the run's outcome is unchanged. RecordId() gives the record.
  bool Finish(int exit_status);
  std::optional<int64_t> RecordId() const { return m_recordId; }
  std::optional<NumberEnd> End() const { return m_end; }

 private:
  COtpEngine& m_engine;
  CDeviceLink& m_link;
  CConfigFiles& m_files;
  JobSettings m_settings;

  std::unique_ptr<Store> m_store;
  std::optional<Reservation> m_reservation;
  std::string m_configBytes;     // the operator's file as read at the start
  bool m_configRead = false;
  std::string m_tempDir;         // holds the private copy, when there is one
  std::string m_programmed;      // what the engine reads
  std::string m_savedXmlFile;    // the reader's file before Begin

  int64_t m_startedMs = 0;
  int64_t m_startedUs = 0;
  int64_t m_leftOutUs = 0;
  uint64_t m_requestsAtStart = 0;
  uint64_t m_writesAtStart = 0;

  std::optional<OtpImage> m_before;
  std::optional<OtpImage> m_after;
  RunOutcome m_outcome = RunOutcome::DeviceError;
  Verification m_verification = Verification::NotRun;
  std::optional<VerifyReport> m_report;
  std::optional<int64_t> m_recordId;
  std::optional<NumberEnd> m_end;
  std::string m_problem;
  std::string m_runProblem;
};

}  // namespace qt70::prod
