// The OTP engine: the field table and its records, the evaluation of the
// chip's OTP image, the write list, byte programming and the programming run.
// The dialog owns one engine by value; the command line owns another.
#pragma once

#include <cstdint>
#include <optional>

#include "base/run_outcome.h"
#include "config_reader.h"
#include "operator.h"
#include "otp_types.h"
#include "register_access.h"

namespace qt70 {

// The OTP image as the last run read it, indexed by OTP address; the run
// fills it (step 3) and keeps it until the next run.
extern unsigned char device_otp[kOtpSize];

// Every function below reports in band: through its return value, the
// members it leaves behind (m_runResult, m_linkFailure, the counts) and the
// operator's boxes and status line. None throws or allocates itself; an
// exception of a transport (the command line's stop signal cutting a
// request) passes through.
class COtpEngine {
 public:
  // Keeps references to the chip's registers, the operator and the file reader; sends nothing.
  COtpEngine(IRegisterAccess& regs, IOperator& ui, IConfigReader& reader);
  COtpEngine(const COtpEngine&) = delete;
  COtpEngine& operator=(const COtpEngine&) = delete;

  // --- Field table and records --------------------------------------------
  // Fills the 18 table entries from the field table and clears every record they point to.
  void initialize_tags();
  // Clears the decoded flags, the lock flag and the next pair address as the dialog start does,
  // then fills the table.
  void reset_run_state();
  // Finds a table entry by its name; returns it, or null when there is none. Changes nothing.
  const mlc_tag* find_tag(const char* name) const;

  // --- Image reading and evaluation ---------------------------------------
  // Reads all 512 OTP bytes into `buffer`, one ReadOTPReg each, whatever fails (a failed read gives
  // 0xFF and sets the read-failed flag).
  void read_all_otp(unsigned char* buffer);
  // Copies the field of `type` at `address` of `buffer` into the record `dest` (its dev part);
  // returns the field's size, 0 for pairs, -1 for a bad type or address.
  int get_from_otp(const unsigned char* buffer, uint32_t address, uint32_t type, void* dest);
  // Decodes the stored pairs of `buffer` into `av` up to the first blank one; returns their count.
  int read_otp_av(const unsigned char* buffer, mlc_av* av);
  // Decodes `buffer` into the records' dev parts, the stored pairs, the next pair address, the
  // three valid flags and the lock flag.
  void eval_all_otp(const unsigned char* buffer);
  // Returns 1 when a stored pair lies in the override registers of `tag`, else 0. Changes nothing.
  int is_overridden(const mlc_tag* tag);
  // Traces `buffer` as hexadecimal, 16 bytes a line.
  void print_all_otp(const unsigned char* buffer);
  // Traces the table entry and record of an 8-bit, 16-bit or string field; others print nothing.
  void print_tag(const mlc_tag* tag);
  // Traces the table entry and record of a 16-bit field.
  void print_mlc_16(const mlc_tag* tag);
  // Traces the table entry and record of a string field, at most 16 characters of each part.
  void print_mlc_string(const mlc_tag* tag);

  // --- Write-list construction ---------------------------------------------
  // Returns the bits of `newval` that OTP cannot reach from `oldval` at `address` (0 when it can).
  uint8_t value_not_compatible(uint32_t address, uint8_t oldval, uint8_t newval);
  // Returns the sum of value_not_compatible over `length` bytes from `address` (0: all reachable).
  uint32_t string_not_compatible(uint32_t address, const uint8_t* oldval, const uint8_t* newval,
                                 uint32_t length);
  // Appends the two bytes of `value` (low first) at `address` and `address` + 1 to the write list.
  void add_write_list_mlc16(uint32_t address, uint16_t value, const char* comment);
  // Appends one address/value pair at the next pair address (three entries) and advances it; a pair
  // past the pair area is only counted in m_nPairOverflow.
  void add_write_list_av(uint32_t address, uint32_t value, const char* comment);
  // Appends `length` bytes of `string` at `address` onwards to the write list.
  void add_write_list_string(uint32_t address, const uint8_t* string, uint32_t length,
                             const char* comment);
  // Appends `length` bytes for registers `address` onwards to the override list; past its capacity
  // they are only counted in m_nOverrideOverflow.
  void add_write_list_override(uint32_t address, const uint8_t* string, uint32_t length,
                               const char* comment);
  // Queues an 8-bit field the file asks for: in place, as an override, or marks the record's err on
  // a conflict.
  void try_write_list_mlc8(mlc_tag* tag);
  // Queues a 16-bit field the file asks for: in place, as an override, or marks the record's err on
  // a conflict.
  void try_write_list_mlc16(mlc_tag* tag);
  // Queues a register field the file asks for as a new pair, unless it asks for 0.
  void try_write_list_gen(mlc_tag* tag);
  // Queues the line coding when the file gives it: in place, or as an override.
  void try_write_list_line(mlc_tag* tag);
  // Queues a string when the file gives the strings: in place, or as an override.
  void try_write_list_string(mlc_tag* tag);
  // Queues every pair the file asks for as a new pair.
  void try_write_list_av(mlc_tag* tag);
  // Turns every override-list entry into a new pair, in the order they were added.
  void try_write_overrides();
  // Queues the valid-flag byte when the file asks for a group the chip does not have yet.
  void try_write_flags();
  // Builds the write list from the decoded records and flags (every field, the overrides, the
  // flags, then the lock bit when `lock`); `buffer` is not read.
  void create_otp_write_list(const unsigned char* buffer, int lock);
  // Traces every field missing from a valid-flag group that the file sets for the first time;
  // returns how many (0 with `force`, which only notes them).
  int check_flags(int force);
  // Traces the write list, one line an entry.
  void print_otp_write_list();
  // Appends one entry to the write list; an entry past the list's capacity
  // is not stored, only counted in m_nWriteOverflow.
  void append_write(uint32_t address, uint8_t value, const char* comment);
  // True when the last list built fits: both lists within their capacity
  // and every pair within the pair area. Changes nothing.
  bool list_fits() const;
  // Writes into `text` (at most `size` bytes) why the last list built does not fit, e.g.
  // "3 address/value pairs too many (10 needed, 7 free)"; an empty text when it fits.
  void describe_shortfall(char* text, unsigned size) const;

  // --- Byte programming ------------------------------------------------------
  // Writes `value` (low 16 bits) to controller register kOtpRegBase + `addr`, through reg_write.
  void otp_set_reg(uint32_t addr, uint32_t value);
  // Polls the controller's busy bit until it clears; past the poll and time bounds, or on a
  // rejected read, sets m_linkFailure.
  void otp_wait();
  // Begins OTP access and puts settings set 1 in force (controller programming).
  void otp_begin();
  // Puts settings set 1 in force.
  void otp_pgm_read_1();
  // Puts settings set 2 in force.
  void otp_pgm_read_2();
  // Takes the controller back to reading and ends OTP access.
  void otp_set_read();
  // Returns the byte at `address` (either bank) as the controller reads it now.
  uint8_t otp_read_byte(uint32_t address);
  // Sends the OTP write of `wdata` at `address` and leaves in m_otpExpected what the byte must read
  // afterwards.
  void otp_program_all_data(uint32_t address, uint8_t wdata);
  // Returns the bits of the byte at `address` that differ from m_otpExpected (0: it reads right).
  uint8_t otp_read_and_compare(uint32_t address);
  // Programs each bit of `fail_mask` at `addr` with its own command 4.
  void otp_program_failed_bits(uint32_t addr, uint8_t fail_mask);
  // Verifies the byte at `addr` and repairs it up to 16 passes; returns the bits still wrong (0
  // when it reads right), leaving the settings set of its last step in force.
  uint8_t otp_check_byte(uint32_t addr);
  // Burns one byte, checks it in both banks; a byte wrong in both counts in m_nFailedBytes and
  // m_failReport.
  void otp_write_byte(uint16_t addr, uint8_t value);
  // Burns the write list entry by entry, reporting progress; stops before an entry when the
  // operator asks (m_bStopped) or the chip is lost; leaves m_nEntriesDone.
  void write_otp_list();
  // Every register and OTP request of the byte programming goes through
  // the next three: they stop issuing requests once the run has lost the
  // chip (m_linkFailure), and notice a port closed under the run.
  // Writes a register unless the chip is lost.
  void reg_write(uint16_t reg, uint16_t value);
  // Reads a register; returns 0x00FF without a request once the chip is lost.
  uint16_t reg_read(uint16_t reg);
  // Sends the driver's OTP write of `value` at `address` unless the chip is lost.
  void otp_write_request(uint16_t address, uint8_t value);

  // --- Programming run -------------------------------------------------------
  // Runs the whole programming of the chip from the file; tells the operator the outcome in a box
  // and the status line and leaves it in m_runResult.
  void program_file();
  // Steps 1 to 11 of the run, shared by program_file and the dry run: clear,
  // read and decode the image, parse the file, check the valid-flag groups
  // and build the list. Returns false when the run ends there; it has then
  // told the operator why and set m_runResult.
  bool prepare_run();
  // How the last run ended, for callers that map it to an exit status.
  enum class RunResult {
    NotRun,       // no run yet, or one still being prepared
    Prepared,     // prepare_run done, nothing programmed
    Success,      // every byte verified, the chip locked
    BitsFailed,   // programmed and locked, some bytes wrong in both banks
    Locked,       // the chip was locked already; nothing programmed
    Rejected,     // the configuration file was rejected by the reader
    DeviceError,  // no port, the port closed, the controller silent, image unreadable
    NoFit,        // the list does not fit the chip's remaining OTP; nothing programmed
    Interrupted,  // the operator stopped the run between entries; the chip is not locked
  };
  // Why the chip was lost during a run.
  enum class LinkFailure {
    None,
    NoPort,      // no port open, or the port closed during the run
    NoAnswer,    // the controller stayed busy past the wait's bounds
    Rejected,    // the status read itself was rejected
  };
  // Ends a run that lost the chip: tries to put a controller that may still
  // listen back into reading, then reports the failure in a message box and
  // the status line; `programming` says how far the list got. Leaves DeviceError.
  void end_run_link_failure(bool programming);
  // Shows an error box (caption "Error"), then shows the status line with its text.
  void report_error(const char* box_text, const char* status_text);
  // A request found no port open: marks the chip lost (NoPort) and says so once, unless the run's
  // end is to tell it.
  void port_lost();

  // The operator this engine tells (the same the file reader and the
  // device link tell, so that it hears of every box of a run).
  IOperator& Operator() const { return m_ui; }

  // --- Members, in the order the dialog declares them ------------------------
  // What the byte being programmed must read once burnt (otp_program_all_data).
  uint8_t m_otpExpected = 0;
  // The field table: one entry per field, pointing at its record below.
  mlc_tag m_tags[kTagCount] = {};

  // The field records: per field what the file asks (req, xml), what the
  // chip holds (dev) and a conflict mark (err).
  mlc_8 m_recConfig0 = {};
  mlc_8 m_recConfig3 = {};
  mlc_8 m_recUsbAttributes = {};
  mlc_8 m_recUsbMaxPower = {};
  mlc_16 m_recUsbVendorId = {};
  mlc_16 m_recUsbProductId = {};
  mlc_av m_recAddressValue = {};
  mlc_string m_recManufacturerString = {};
  mlc_string m_recProductString = {};
  mlc_string m_recSerialNumberString = {};
  mlc_line m_recLineCoding = {};
  mlc_gen m_recGpioDirection = {};
  mlc_gen m_recGpioIntMask = {};
  mlc_gen m_recGpioMode = {};
  mlc_gen m_recGpioSet = {};
  mlc_gen m_recPinPulldownEn = {};
  mlc_gen m_recPinPullupEn = {};
  mlc_gen m_recFlowControl = {};

  // The address/value pairs stored on the chip, as the last image decoded.
  mlc_av m_devAddressValues = {};

  // The write list: OTP address, byte and a comment (the field's name) per entry.
  uint32_t m_nWriteCount = 0;
  uint32_t m_writeAddress[kListCapacity] = {};
  uint8_t m_writeValue[kListCapacity] = {};
  const char* m_writeComment[kListCapacity] = {};

  // The override list: register bytes that become new pairs after the fields.
  uint32_t m_nOverrideCount = 0;
  uint32_t m_overrideAddress[kListCapacity] = {};
  uint8_t m_overrideValue[kListCapacity] = {};
  const char* m_overrideComment[kListCapacity] = {};

  // The OTP address of the next new pair (just past the stored ones).
  int32_t m_nNextPairAddress = 0x42;

  // The valid flags of the three groups: on the chip (Dev) and in the file (Xml).
  int m_bDevUsbValid = 0;
  int m_bDevStringsValid = 0;
  int m_bDevLineValid = 0;
  int m_bXmlUsbValid = 0;
  int m_bXmlStringsValid = 0;
  int m_bXmlLineValid = 0;
  // The chip's lock bit, as the last image decoded.
  int m_bDevLocked = 0;
  // Missing fields of a group are only noted (check_flags), and the lock bit
  // is burnt after the list; the run sets both (0 and 1).
  int m_bForce = 0;
  int m_bLock = 1;
  // Bytes of this run wrong in both banks.
  int32_t m_nFailedBytes = 0;

  // --- Run book-keeping ------------------------------------------------------
  // Capacity counts of the last list built: entries and pairs that did not
  // fit (they are counted, never stored), and the pairs the list asks for.
  uint32_t m_nWriteOverflow = 0;
  uint32_t m_nOverrideOverflow = 0;
  uint32_t m_nPairsQueued = 0;
  uint32_t m_nPairOverflow = 0;
  // What check_flags returned in the last run: fields missing from a
  // valid-flag group that the run sets for the first time.
  int m_nMissingFields = 0;
  // Bounds of every busy wait: polls of the status register, and wall clock.
  uint32_t m_nWaitPollLimit = 100000;
  uint32_t m_nWaitMillisLimit = 2000;
  // Set when the run lost the chip; no request is issued after it.
  LinkFailure m_linkFailure = LinkFailure::None;
  // Set when the operator asked the run to stop (StopRequested); the list
  // stops before the next entry and the lock bit is not burnt.
  bool m_bStopped = false;
  // The not-opened message has been shown in this run.
  bool m_bNotOpenedShown = false;
  // Set by an operator that wants one account of a lost port (the dialog,
  // whose boxes are modal): a port found closed in the middle of a run is
  // told only by the run's end-of-run failure ("The COM Port was closed
  // during the run."), not also by the not-opened message at the request
  // that found it. A port closed before the run starts is still told so.
  bool m_bPortLossAtEnd = false;
  // Write-list entries programmed completely in this run, for the failure message.
  uint32_t m_nEntriesDone = 0;
  // Set once this run has read the chip's whole image without a failure:
  // device_otp then holds the chip as the run found it.
  bool m_bImageRead = false;
  // How the last run ended (prepare_run, program_file).
  RunResult m_runResult = RunResult::NotRun;
  // "Unable to program ..." report of the failed bytes of the run.
  char m_failReport[kListCapacity * 40 + 32] = {};
  // Text of the run's last message box (and status line) built from parts.
  char m_runMessage[sizeof m_failReport + 256] = {};

 private:
  // The chip's registers, the operator, the configuration file's reader.
  IRegisterAccess& m_regs;
  IOperator& m_ui;
  IConfigReader& m_reader;
};

// The outcome of a run that ended with `result`; nothing for NotRun and
// Prepared, which no run ends with.
std::optional<RunOutcome> OutcomeOfRun(COtpEngine::RunResult result);

}  // namespace qt70
