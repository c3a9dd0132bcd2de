#include "job.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/atomic_save.h"
#include "base/escape.h"
#include "base/file_ops.h"
#include "config/file_util.h"
#include "engine/otp_controller.h"
#include "engine/version.h"
#include "serial_config.h"

namespace qt70::prod {

namespace {

namespace fs = std::filesystem;

int64_t WallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SteadyUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Writes `bytes` as a new file `path`, readable by its owner only
// (base/atomic_save.h); "" or why not.
std::string WriteNewFile(const std::string& path, const std::string& bytes) {
  SaveOptions options;
  options.replace = false;
  options.newFileMode = 0600;
  const SaveResult saved = SaveAtomically(path, bytes, options);
  return saved.ok() ? "" : std::strerror(saved.error);
}

}  // namespace

const char* ToolVersion() { return QT70_TOOL_VERSION; }

ProgramJob::ProgramJob(COtpEngine& engine, CDeviceLink& link, CConfigFiles& files,
                       JobSettings settings)
    : m_engine(engine), m_link(link), m_files(files), m_settings(std::move(settings)) {
  if (m_settings.station.empty()) m_settings.station = HostName();
  m_programmed = m_settings.config;
}

ProgramJob::~ProgramJob() {
  if (!m_tempDir.empty()) {
    std::error_code ignored;
    fs::remove_all(m_tempDir, ignored);
  }
}

ProgramJob::BeginStatus ProgramJob::Begin() {
  m_startedMs = WallMs();
  m_startedUs = SteadyUs();
  m_requestsAtStart = m_link.Requests();
  m_writesAtStart = m_link.OtpWriteRequests();
  m_savedXmlFile = m_files.m_strXmlFile;
  m_files.m_strXmlFile = m_programmed;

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
  } catch (const StoreError& e) {
    m_problem = std::string("the production store cannot be used: ") + e.what();
    return BeginStatus::StoreProblem;
  }
  if (!pool) return BeginStatus::Ok;

  // The number cannot be put into a file that cannot be read: nothing is
  // taken then.
  if (!m_configRead) {
    m_problem = EscapeControls(m_settings.config) + ": " + problem;
    return BeginStatus::ConfigProblem;
  }
  try {
    // Committed (and on disk) when it returns: from here on the number is
    // never issued to anyone else, whatever happens to this process.
    m_reservation = m_store->Reserve(m_settings.serial_pool, Holder::Current(m_settings.station));
  } catch (const StoreError& e) {
    m_problem = std::string("no serial number from pool ") +
                EscapeControls(m_settings.serial_pool) + ": " + e.what();
    return BeginStatus::StoreProblem;
  }

  // The copy that holds the number, in a folder of our own, under the
  // operator's file name so that the reader's messages name that file.
  std::string why;
  const std::string copy = ConfigWithSerial(m_configBytes, m_settings.config,
                                            m_reservation->serial, &why);
  if (copy.empty()) {
    m_problem = why;
  } else {
    std::string pattern = JoinPath(fileops::TemporaryFolder(), "qt70otp-XXXXXX");
    if (const int err = fileops::CreateUniqueFolder(&pattern); err != 0) {
      m_problem = "cannot make a temporary folder for the configuration with the serial number: " +
                  std::string(std::strerror(err));
    } else {
      m_tempDir = pattern;
      std::string name = fs::path(m_settings.config).filename().string();
      if (name.empty() || name == "." || name == "..") name = "config.xml";
      const std::string path = JoinPath(m_tempDir, name);
      if (const std::string failed = WriteNewFile(path, copy); !failed.empty())
        m_problem = "cannot write the configuration with the serial number to " + path + ": " +
                    failed;
      else
        m_programmed = path;
    }
  }
  if (!m_problem.empty()) {
    // Nothing reached the chip: the number goes back to the pool.
    try {
      m_store->Finish(*m_reservation, NumberEnd::Released);
      m_end = NumberEnd::Released;
    } catch (const StoreError& e) {
      m_problem += std::string("; the serial number could not be given back: ") + e.what();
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

bool ProgramJob::Finish(int exit_status) {
  const NumberEnd end = EndForRun(m_outcome, OtpWriteSent());
  const bool record = m_settings.record && ReachedChip();
  if (!record && !m_reservation) return true;
  if (!m_store) {
    // Begin could not open the store (and took no number): say so now.
    return false;
  }

  BurnRecord r;
  if (record) {
    r.started_ms = m_startedMs;
    r.ended_ms = std::max(WallMs(), m_startedMs);
    r.station = m_settings.station;
    r.target_kind = m_settings.target_kind;
    r.target = m_settings.target;
    r.tool_version = ToolVersion();
    r.config_sha256 = Sha256Hex(m_configBytes);
    if (m_reservation) {
      r.pool = m_reservation->pool;
      r.serial = m_reservation->serial;
    }
    r.image_before = m_before;
    r.image_after = m_after;
    r.write_entries = m_engine.m_nWriteCount;
    r.failed_bytes = static_cast<uint32_t>(m_engine.m_nFailedBytes);
    r.verification = m_verification;
    r.result = m_outcome;
    r.exit_status = exit_status;
    r.requests = RequestsSent();
    r.duration_us = std::max<int64_t>(0, SteadyUs() - m_startedUs - m_leftOutUs);
  }
  try {
    if (record && m_reservation) {
      m_end = end;
      m_recordId = m_store->FinishWithRecord(*m_reservation, end, r);
    } else if (record) {
      m_recordId = m_store->AddRecord(r);
    } else {
      m_end = end;
      m_store->Finish(*m_reservation, end);
    }
  } catch (const StoreError& e) {
    if (e.GetKind() != StoreError::Kind::NotHeld) m_end.reset();
    m_problem = std::string(record ? "the record of this run was not stored: "
                                   : "the serial number's end was not stored: ") +
                e.what();
    return false;
  }
  return true;
}

}  // namespace qt70::prod
