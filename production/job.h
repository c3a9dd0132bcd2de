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
//
// A store that fails when the run ends is tried again on new connections
// for a while (30 s; $QT70OTP_STORE_RETRY_SECONDS sets another time, for
// tests), then the record and the end go to the spool (spool.h), from
// which the next qt70otp that opens the store stores them: the run's
// outcome stands either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "burn_record.h"
#include "config/config_files.h"
#include "config_copy.h"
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
  ~ProgramJob();  // closes the private copy of the configuration
  ProgramJob(const ProgramJob&) = delete;
  ProgramJob& operator=(const ProgramJob&) = delete;

  // Called once a number is reserved, with the serial number, before the
  // run starts (the station's worker reports it at once).
  std::function<void(const std::string& serial)> onSerial;
  // Asked while Finish tries the store again: true stops the waiting (a
  // stop signal), and what was not written goes to the spool at once.
  std::function<bool()> stopWaiting;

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
  // A chip found locked is compared instead with what the run read of it
  // (LockedDifferences), unless no verification is wanted.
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
  // A locked chip compared with the configuration: the fields that differ
  // (none: it holds the configuration; a serial pool's number left out, as
  // each chip holds its own). Nothing when no comparison was made.
  const std::optional<std::vector<std::string>>& LockedDifferences() const { return m_locked; }
  // Why the unit did not simply pass, in the run's own words as the
  // operator saw them (RecordReason): for a locked chip compared with the
  // configuration kReasonAlreadyProgrammed when it holds it, else "locked
  // with another configuration: N field(s) differ"; for a chip that
  // differs after its run the verification's verdict; for a chip that
  // could not be read back that problem; else the first error box the run
  // showed; else for a run stopped from outside kReasonInterrupted (and
  // where it stopped). The fields that differ, and such details, on the
  // next lines. "" for a clean run.
  std::string Reason() const;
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
  // is the status the run ends with. When the store cannot take them, they
  // are tried again and then kept in the spool (Spooled()). False only when
  // they are lost: Problem() says why; the run's outcome is unchanged.
  bool Finish(int exit_status);
  // The record's id in the store; nothing when it is not stored (yet).
  std::optional<int64_t> RecordId() const { return m_recordId; }
  // The end of the number: as the store holds it, or as the spool keeps it.
  std::optional<NumberEnd> End() const { return m_end; }
  // The spool file that keeps this run's record and end; "" when none.
  const std::string& Spooled() const { return m_spooled; }
  // What the operator should know beyond the outcome, one line each: the
  // spool stored when the store was opened, a spooled record, a number
  // that could not be ended as its run asked.
  const std::vector<std::string>& Notes() const { return m_notes; }

 private:
  COtpEngine& m_engine;
  CDeviceLink& m_link;
  CConfigFiles& m_files;
  JobSettings m_settings;

  // Writes the record and the number's end (either may be absent) to the
  // store, again on new connections while it fails, else to the spool.
  bool Deliver(const std::optional<BurnRecord>& record, std::optional<NumberEnd> end);

  std::unique_ptr<Store> m_store;
  std::optional<StoreError::Kind> m_openFailure;  // why Begin could not open the store
  // Connections given up for new ones: kept open, since a SQLite lease is
  // held by the connection that took it.
  std::vector<std::unique_ptr<Store>> m_retired;
  std::optional<Reservation> m_reservation;
  std::string m_configBytes;     // the operator's file as read at the start
  bool m_configRead = false;
  std::unique_ptr<ConfigCopy> m_copy;  // the private copy with the serial number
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
  std::optional<std::vector<std::string>> m_locked;
  // The first error box the run showed (heard from the operator between
  // Begin and AfterRun), and whether the job listens now.
  std::string m_firstError;
  bool m_listening = false;
  void StopListening();
  std::optional<int64_t> m_recordId;
  std::optional<NumberEnd> m_end;
  std::string m_uid;             // the record's unique id, the same for every try
  std::string m_spooled;
  std::vector<std::string> m_notes;
  std::string m_problem;
  std::string m_runProblem;
};

}  // namespace qt70::prod
