#include "job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/escape.h"
#include "config/file_util.h"
#include "engine/otp_controller.h"
#include "engine/version.h"
#include "serial_config.h"
#include "spool.h"

namespace qt70::prod {

namespace {

// How long a store that fails at the end of a run is tried again before
// the spool takes the record.
constexpr double kStoreRetrySeconds = 30;

int64_t WallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SteadyUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// $QT70OTP_STORE_RETRY_SECONDS (for tests: a short wait), else 30 s.
double StoreRetrySeconds() {
  const char* text = std::getenv("QT70OTP_STORE_RETRY_SECONDS");
  if (!text || !*text) return kStoreRetrySeconds;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 3600) return kStoreRetrySeconds;
  return seconds;
}

}  // namespace

const char* ToolVersion() { return QT70_TOOL_VERSION; }

ProgramJob::ProgramJob(COtpEngine& engine, CDeviceLink& link, CConfigFiles& files,
                       JobSettings settings)
    : m_engine(engine), m_link(link), m_files(files), m_settings(std::move(settings)) {
  if (m_settings.station.empty()) m_settings.station = HostName();
  m_programmed = m_settings.config;
}

ProgramJob::~ProgramJob() { StopListening(); }

void ProgramJob::StopListening() {
  if (!m_listening) return;
  m_engine.Operator().onMessageBox = nullptr;
  m_listening = false;
}

ProgramJob::BeginStatus ProgramJob::Begin() {
  m_startedMs = WallMs();
  m_startedUs = SteadyUs();
  m_requestsAtStart = m_link.Requests();
  m_writesAtStart = m_link.OtpWriteRequests();
  m_savedXmlFile = m_files.m_strXmlFile;
  m_files.m_strXmlFile = m_programmed;
  // Every component of the run (engine, file reader, device link) tells
  // the operator: the first error it is told is the run's own account.
  m_engine.Operator().onMessageBox = [this](std::string_view text, std::string_view,
                                            unsigned style) {
    if (m_firstError.empty() && (style & MB_ICONMASK) == MB_ICONERROR) m_firstError = text;
  };
  m_listening = true;

  // The bytes the record names by their SHA-256. A file that cannot be read
  // is left to the run's reader to report (it says so in its own words);
  // the record then names the empty content.
  std::string problem;
  m_configRead = cfg::ReadConfigFile(m_settings.config.c_str(), &m_configBytes, &problem) ==
                 cfg::ReadProblem::None;
  if (!m_configRead) m_configBytes.clear();

  const bool pool = !m_settings.serial_pool.empty();
  if (!pool && !m_settings.record) return BeginStatus::Ok;
  try {
    m_store = Store::Open(m_settings.db);
    m_notes = m_store->SpoolReplayed().notes;
  } catch (const StoreError& e) {
    m_problem = std::string("the production store cannot be used: ") + e.what();
    m_openFailure = e.GetKind();
    return BeginStatus::StoreProblem;
  }
  if (!pool) return BeginStatus::Ok;

  // The number cannot be put into a file that cannot be read: nothing is
  // taken then.
  if (!m_configRead) {
    m_problem = EscapeControls(m_settings.config) + ": " + problem;
    return BeginStatus::ConfigProblem;
  }
  // Nor into a file whose pairs set the registers the chip takes its
  // serial number string from: the chip would report theirs, and the run
  // would burn and lock every chip only to find it differs.
  m_engine.initialize_tags();  // the field table, as every run sets it up
  if (const mlc_tag* serial = m_engine.find_tag(kSerialNumberField)) {
    m_problem = PairsOverridingSerial(m_configBytes, m_settings.config, serial->override,
                                      static_cast<unsigned>(field_size(serial->type)));
    if (!m_problem.empty()) return BeginStatus::ConfigProblem;
  }
  try {
    // Committed (and on disk) when it returns: from here on the number is
    // never issued to anyone else, whatever happens to this process.
    m_reservation = m_store->Reserve(m_settings.serial_pool, m_settings.station);
  } catch (const StoreError& e) {
    m_problem = std::string("no serial number from pool ") +
                EscapeControls(m_settings.serial_pool) + ": " + e.what();
    return BeginStatus::StoreProblem;
  }

  // The copy that holds the number is private to this process (in memory
  // only where the system allows, config_copy.h); the reader's messages
  // name the operator's file.
  std::string why;
  const std::string copy = ConfigWithSerial(m_configBytes, m_settings.config,
                                            m_reservation->serial, &why);
  if (copy.empty()) {
    m_problem = why;
  } else {
    m_copy = std::make_unique<ConfigCopy>();
    if (const std::string failed = m_copy->Make(copy); !failed.empty())
      m_problem = "cannot make the copy of the configuration with the serial number: " + failed;
    else
      m_programmed = m_copy->Path();
  }
  if (!m_problem.empty()) {
    // Nothing reached the chip: the number goes back to the pool.
    const std::string problem_before = m_problem;
    if (!Deliver(std::nullopt, NumberEnd::Released)) {
      m_problem = problem_before + "; the serial number could not be given back: " + m_problem;
    } else {
      m_problem = problem_before;
    }
    m_files.m_strXmlFile = m_savedXmlFile;
    return BeginStatus::ConfigProblem;
  }
  m_files.m_strXmlFile = m_programmed;
  m_files.m_strShownName = m_settings.config;
  if (onSerial) onSerial(m_reservation->serial);
  return BeginStatus::Ok;
}

bool ProgramJob::ReachedChip() const { return m_link.Requests() > m_requestsAtStart; }
bool ProgramJob::OtpWriteSent() const { return m_link.OtpWriteRequests() > m_writesAtStart; }
uint64_t ProgramJob::RequestsSent() const { return m_link.Requests() - m_requestsAtStart; }

void ProgramJob::AfterRun(bool stopped) {
  StopListening();
  m_files.m_strXmlFile = m_savedXmlFile;
  m_files.m_strShownName.clear();
  using R = COtpEngine::RunResult;
  const R result = m_engine.m_runResult;
  if (m_engine.m_bImageRead) {
    OtpImage before;
    std::memcpy(before.data(), device_otp, before.size());
    m_before = before;
  }
  if (stopped) {
    m_outcome = RunOutcome::Interrupted;
    return;
  }
  if (result == R::Locked && m_settings.verify && m_before) {
    // Nothing was written: what the run read of the chip is what it holds.
    // A chip of a serial pool holds its own number, not the one just taken.
    m_locked = DifferingFields(VerifyImage(m_engine, *m_before), !m_settings.serial_pool.empty());
    m_verification = m_locked->empty() ? Verification::Match : Verification::Differs;
  }
  const bool completed = result == R::Success || result == R::BitsFailed;
  if (completed && (m_settings.verify || m_settings.record)) {
    // One read serves both: the verification and the record's image.
    OtpImage after;
    if (ReadOtpImage(m_link, after.data())) {
      m_after = after;
      if (m_settings.verify) {
        m_report = VerifyImage(m_engine, after);
        m_verification = m_report->Passed() ? Verification::Match : Verification::Differs;
      } else {
        m_verification = Verification::Skipped;
      }
    } else if (m_settings.verify) {
      // A chip that cannot be read back is not known to hold the request.
      m_runProblem = "The chip could not be read after programming; it was not verified.";
      m_outcome = RunOutcome::DeviceError;
      return;
    }
  } else if (completed) {
    m_verification = Verification::Skipped;
  }
  m_outcome = OutcomeForRun(result, m_verification);
}

std::string ProgramJob::Verdict() const {
  return m_report ? VerifyVerdict(*m_report, m_settings.config) : std::string();
}

std::string ProgramJob::Reason() const {
  std::string reason;
  if (m_locked) {
    reason = m_locked->empty()
                 ? std::string(kReasonAlreadyProgrammed)
                 : LockedWithAnotherConfiguration(std::to_string(m_locked->size()), *m_locked);
  } else if (m_outcome == RunOutcome::Differs && m_report) {
    reason = WithFieldNames(Verdict(), DifferingFields(*m_report, false));
  } else if (!m_runProblem.empty()) {
    reason = m_runProblem;
  } else if (!m_firstError.empty()) {
    reason = m_firstError;
  } else if (m_outcome == RunOutcome::Interrupted) {
    // Stopped from outside: no box; the run's words say where it stopped
    // when it stopped between entries.
    reason = kReasonInterrupted;
    if (m_engine.m_runResult == COtpEngine::RunResult::Interrupted)
      reason += std::string("\n") + m_engine.m_runMessage;
  }
  return RecordReason(reason);
}

bool ProgramJob::Finish(int exit_status) {
  const NumberEnd end = EndForRun(m_outcome, OtpWriteSent());
  const bool record = m_settings.record && ReachedChip();
  if (!record && !m_reservation) return true;

  std::optional<BurnRecord> r;
  if (record) {
    r.emplace();
    r->started_ms = m_startedMs;
    r->ended_ms = std::max(WallMs(), m_startedMs);
    r->station = m_settings.station;
    r->target_kind = m_settings.target_kind;
    r->target = m_settings.target;
    r->tool_version = ToolVersion();
    r->config_sha256 = Sha256Hex(m_configBytes);
    if (m_reservation) {
      r->pool = m_reservation->pool;
      // A number given back is issued again, to the next chip: it is that
      // chip's, and shown only beside its record.
      if (end != NumberEnd::Released) r->serial = m_reservation->serial;
    }
    r->image_before = m_before;
    r->image_after = m_after;
    r->write_entries = m_engine.m_nWriteCount;
    r->failed_bytes = static_cast<uint32_t>(m_engine.m_nFailedBytes);
    r->verification = m_verification;
    r->result = m_outcome;
    r->exit_status = exit_status;
    r->requests = RequestsSent();
    r->duration_us = std::max<int64_t>(0, SteadyUs() - m_startedUs - m_leftOutUs);
    r->reason = Reason();
  }
  return Deliver(r, m_reservation ? std::optional<NumberEnd>(end) : std::nullopt);
}

bool ProgramJob::Deliver(const std::optional<BurnRecord>& record, std::optional<NumberEnd> end) {
  const bool number = m_reservation && end;
  if (!record && !number) return true;
  const char* what = record ? "the record of this run" : "the serial number's end";
  if (m_uid.empty()) {
    try {
      m_uid = NewUniqueId();
    } catch (const StoreError& e) {
      m_problem = std::string(what) + " was not stored: " + e.what();
      return false;
    }
  }
  // One try on `store`: idempotent, so that a try whose commit reached the
  // store before its connection broke is harmless when made again.
  auto attempt = [&](Store& store) {
    if (record && number) {
      const RunEnding ending = store.FinishWithRecord(*m_reservation, *end, *record, m_uid);
      m_recordId = ending.record_id;
      m_end = ending.number.end;
      if (!ending.number.problem.empty()) m_notes.push_back(ending.number.problem);
    } else if (record) {
      m_recordId = store.AddRecord(*record, m_uid);
    } else {
      const NumberEnding ending = store.FinishNumber(*m_reservation, *end);
      m_end = ending.end;
      if (!ending.problem.empty()) m_notes.push_back(ending.problem);
    }
  };
  // Without a store (Begin could not open it) the tries start at once, and
  // Begin's problem already says what became of the store.
  std::string failure = m_problem;
  const std::string lost = m_store ? std::string(what) + " was not stored: " : std::string();
  StoreError::Kind kind = m_openFailure.value_or(StoreError::Kind::Unavailable);
  if (m_store) {
    try {
      attempt(*m_store);
      return true;
    } catch (const StoreError& e) {
      failure = e.what();
      kind = e.GetKind();
    }
  }
  // A new connection for every try, while the store cannot be reached.
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(StoreRetrySeconds() * 1000));
  auto pause = std::chrono::milliseconds(100);
  while (kind == StoreError::Kind::Unavailable && Clock::now() < deadline &&
         !(stopWaiting && stopWaiting())) {
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    try {
      auto fresh = Store::Open(m_settings.db);
      for (const std::string& note : fresh->SpoolReplayed().notes) m_notes.push_back(note);
      // The lease went with the old connection: hold it again if nobody
      // took it meanwhile (a burnt number beats an abandoned mark anyway).
      if (number) fresh->AdoptLease(*m_reservation);
      attempt(*fresh);
      if (m_store) m_retired.push_back(std::move(m_store));
      m_store = std::move(fresh);
      return true;
    } catch (const StoreError& e) {
      failure = e.what();
      kind = e.GetKind();
    }
  }
  if (kind == StoreError::Kind::BadInput || kind == StoreError::Kind::BadLocation) {
    // Nothing to spool that a store would ever take.
    m_problem = lost + failure;
    return false;
  }
  // The spool keeps them until a qt70otp opens the store again.
  SpoolEntry entry;
  entry.uid = m_uid;
  const std::string where = ResolveStoreLocation(m_settings.db);
  entry.store = RedactPasswords(where);
  entry.written_ms = WallMs();
  if (number) {
    entry.reservation = m_reservation;
    entry.end = end;
  }
  entry.record = record;
  try {
    m_spooled = WriteSpoolEntry(where, entry);
  } catch (const StoreError& e) {
    m_problem = lost + failure +
                "; nor could it be kept in the spool: " + e.what();
    return false;
  }
  if (number) m_end = end;
  m_notes.push_back("the production store could not take " + std::string(what) + " (" + failure +
                    "): it is kept in the spool as " + EscapeControls(m_spooled) +
                    " and is stored when a qt70otp next opens the store");
  return true;
}

}  // namespace qt70::prod
