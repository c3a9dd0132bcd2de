// What the station and its workers say to each other: the event lines a
// worker writes and the station reads, and the unit's verdict from the
// worker's end. No process runs here; the station tests run real workers.

#include "station/worker_protocol.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace qt70::station::test {
namespace {

// W_EXITCODE packs the raw wait status that waitpid would report, as JudgeWorkerEnd takes it:
// Exited(3) is a normal exit with code 3, and Killed(SIGKILL) is a death by signal 9 with no exit
// code.
int Exited(int status) { return W_EXITCODE(status, 0); }
int Killed(int sig) { return W_EXITCODE(0, sig); }

// Each event encodes to exactly one compact JSON object followed by a single newline, so the
// reader can split the stream on newlines.
TEST(WorkerProtocol, EventLinesAreOneCompactJsonObjectEach) {
  // The bytes on the wire: the command line writes them, the station reads them.
  EXPECT_EQ(EncodeChipEvent(), "{\"event\":\"chip\"}\n");
  EXPECT_EQ(EncodeSerialEvent("QT00000042"), "{\"event\":\"serial\",\"serial\":\"QT00000042\"}\n");
  EXPECT_EQ(EncodeProgressEvent(3, 68), "{\"event\":\"progress\",\"entry\":3,\"total\":68}\n");
  // A serial number that is not UTF-8 still goes out as one whole line.
  const std::string odd = EncodeSerialEvent("QT\xff\n1");
  // The first newline must be the last byte, so a newline inside the serial cannot split the event
  // into two lines, and a byte that is not UTF-8 does not cut it short either.
  EXPECT_EQ(odd.find('\n'), odd.size() - 1) << odd;
}

TEST(WorkerProtocol, DecodesCompleteLinesAndPassesOverTheRest) {
  // Three good events, then nine lines the reader must skip (not JSON, an unknown event, an array,
  // a non-string serial, and progress entries that are a string, a boolean, negative, fractional
  // or missing), one more good event, and a line cut off without its newline.
  std::string buffer = EncodeChipEvent() + EncodeSerialEvent("QT7") + EncodeProgressEvent(1, 5) +
                       "not json\n"
                       "{\"event\":\"hello\"}\n"
                       "[1,2]\n"
                       "{\"event\":\"serial\",\"serial\":7}\n"
                       "{\"event\":\"progress\",\"entry\":\"2\",\"total\":5}\n"
                       "{\"event\":\"progress\",\"entry\":true,\"total\":5}\n"
                       "{\"event\":\"progress\",\"entry\":-1,\"total\":5}\n"
                       "{\"event\":\"progress\",\"entry\":2.5,\"total\":5}\n"
                       "{\"event\":\"progress\",\"total\":5}\n" +
                       EncodeProgressEvent(2, 5) + "{\"event\":\"progr";
  const std::vector<WorkerEvent> events = TakeWorkerEvents(buffer);
  // Four events: the three at the front and progress 2 of 5; none of the nine bad lines becomes an
  // event, and none stops the ones after it.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, WorkerEvent::Kind::Chip);
  EXPECT_EQ(events[1].kind, WorkerEvent::Kind::Serial);
  EXPECT_EQ(events[1].serial, "QT7");
  EXPECT_EQ(events[2].kind, WorkerEvent::Kind::Progress);
  EXPECT_EQ(events[2].entry, 1u);
  EXPECT_EQ(events[2].total, 5u);
  EXPECT_EQ(events[3].entry, 2u);
  // The line not yet complete waits for the rest.
  EXPECT_EQ(buffer, "{\"event\":\"progr");
  // Completing the held fragment yields its event on the next call, so a line split across two
  // reads is decoded once, whole.
  buffer += "ess\",\"entry\":3,\"total\":5}\n";
  const std::vector<WorkerEvent> rest = TakeWorkerEvents(buffer);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].entry, 3u);
  // Every complete line is removed from the buffer, decoded or not; only bytes after the last
  // newline stay.
  EXPECT_TRUE(buffer.empty());
}

TEST(WorkerProtocol, JudgesTheUnitFromTheWorkersEnd) {
  // One row per way a worker can end: its raw wait status, whether the station's time limit ran
  // out, its stdout (the result document) and its stderr, then everything JudgeWorkerEnd should
  // conclude; station_records is expected true only in the two rows where no document was written
  // and the worker was crashed or stopped.
  struct Case {
    const char* what;
    int wait_status;
    bool timed_out;
    std::string out, err;
    UnitVerdict verdict;
    std::string result, reason;
    int exit_status;
    bool station_records;
  };
  const std::string bitsFailed =
      R"({"result":"bits-failed","message":"ERROR: Some bits were not programmed"})";
  const std::string lockedSame =
      R"({"result":"locked","locked_check":{"verdict":"match","differing":0,"fields":[]}})";
  // Worked example: two differing fields give the reason "locked with another configuration: 2
  // field(s) differ", followed by a line with the field names joined by ", ".
  const std::string lockedOther =
      R"({"result":"locked","locked_check":{"verdict":"differs","differing":2,)"
      R"("fields":["USB_VENDOR_ID","PRODUCT_STRING"]}})";
  const std::string interrupted =
      R"({"result":"interrupted","message":"Programming stopped before entry 3 of 68."})";
  // When the document has no message, the expected reason falls back to the last messages box,
  // then the first "qt70otp: " line on stderr, then stderr's last non-empty line, then the exit
  // status; a SIGKILL gives exit status 137 unless the document carries its own exit_status, and a
  // time-out gives 255 whatever the worker exited with.
  const Case cases[] = {
      {"passed", Exited(0), false, R"({"result":"success","serial":"QT1"})", "",
       UnitVerdict::Passed, "success", "", 0, false},
      {"passed without a document", Exited(0), false, "", "", UnitVerdict::Passed, "success", "",
       0, false},
      // A locked chip is "already programmed" only when it holds the configuration.
      {"locked, holding the configuration", Exited(3), false, lockedSame, "", UnitVerdict::Skipped,
       "locked", "already programmed", 3, false},
      {"locked with another configuration", Exited(3), false, lockedOther, "", UnitVerdict::Failed,
       "locked", "locked with another configuration: 2 field(s) differ\nUSB_VENDOR_ID, PRODUCT_STRING",
       3, false},
      {"locked by its status, not compared", Exited(3), false, "", "", UnitVerdict::Failed, "locked",
       "locked, and not compared with the configuration", 3, false},
      {"locked by its document, not compared", Exited(4), false, R"({"result":"locked"})", "",
       UnitVerdict::Failed, "locked", "locked, and not compared with the configuration", 4, false},
      // Ports that are no unit.
      {"not a chip", Exited(4), false, R"({"result":"not-run","port_problem":"not-a-chip"})", "",
       UnitVerdict::NotAChip, "not-run", "not a chip: OTP is not supported", 4, false},
      {"busy", Exited(4), false, R"({"result":"not-run","port_problem":"busy"})", "",
       UnitVerdict::Busy, "not-run", "busy: another program holds the port", 4, false},
      {"its message", Exited(5), false, bitsFailed, "", UnitVerdict::Failed, "bits-failed",
       "ERROR: Some bits were not programmed", 5, false},
      {"interrupted between entries", Exited(130), false, interrupted, "", UnitVerdict::Failed,
       "interrupted",
       "interrupted: not locked, program it again\nProgramming stopped before entry 3 of 68.", 130,
       false},
      {"its last box", Exited(4), false,
       R"({"result":"device-error","message":null,"messages":[{"text":"first"},{"text":"last"}]})",
       "", UnitVerdict::Failed, "device-error", "last", 4, false},
      {"its own note on stderr", Exited(2), false, "not a document",
       "noise\nqt70otp: no port A1: gone\nqt70otp: later\n", UnitVerdict::Failed, "device-error",
       "no port A1: gone", 2, false},
      {"the last line of stderr", Exited(2), false, "", "first\nlast\n\n", UnitVerdict::Failed,
       "device-error", "last", 2, false},
      {"nothing said", Exited(9), false, "", "", UnitVerdict::Failed, "device-error",
       "worker ended with exit status 9", 9, false},
      // Killed: before its document the station has the only account;
      // after it, the document decides.
      {"crashed", Killed(SIGKILL), false, "", "", UnitVerdict::Failed, "device-error",
       "worker crashed (signal 9)", 137, true},
      {"killed after its document", Killed(SIGKILL), false,
       R"({"result":"success","exit_status":0})", "", UnitVerdict::Passed, "success", "", 0, false},
      {"killed after a document without its status", Killed(SIGKILL), false, bitsFailed, "",
       UnitVerdict::Failed, "bits-failed", "ERROR: Some bits were not programmed", 137, false},
      // The station stops only a worker that had not written its document.
      {"stopped after the time limit", Exited(143), true, "", "", UnitVerdict::Failed,
       "device-error", "worker stopped after the time limit", 255, true},
      {"stopped after the time limit, its record written", Exited(143), true,
       R"({"result":"interrupted"})", "", UnitVerdict::Failed, "device-error",
       "worker stopped after the time limit", 255, false},
  };
  // SCOPED_TRACE labels any failing expectation with the row's name, since all rows share these
  // five checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UnitEnd end = JudgeWorkerEnd(c.wait_status, c.timed_out, c.out, c.err);
    EXPECT_EQ(end.verdict, c.verdict);
    EXPECT_EQ(end.result, c.result);
    EXPECT_EQ(end.reason, c.reason);
    EXPECT_EQ(end.exit_status, c.exit_status);
    EXPECT_EQ(end.station_records, c.station_records);
  }
}

// The serial shows only when it is a string and serial_end is "burnt" or "failed"; record_pending
// is set only when record_spooled is the boolean true, so "yes" does not count.
TEST(WorkerProtocol, AUnitNamesOnlyANumberItBurntOrFailedAndSaysWhenItsRecordIsPending) {
  struct Case {
    std::string doc;
    std::string serial;
    bool pending;
  };
  const Case cases[] = {
      {R"({"result":"success","serial":"QT1","serial_end":"burnt"})", "QT1", false},
      {R"({"result":"bits-failed","serial":"QT2","serial_end":"failed"})", "QT2", false},
      // Given back: another chip gets it, so this one must not show it.
      {R"({"result":"locked","serial":"QT3","serial_end":"released"})", "", false},
      {R"({"result":"device-error","serial":"QT4","serial_end":null})", "", false},
      {R"({"result":"success","serial":"QT5"})", "", false},
      {R"({"result":"success","serial":7,"serial_end":"burnt"})", "", false},
      {R"({"result":"success","serial":"QT6","serial_end":"burnt","record_spooled":true})", "QT6",
       true},
      {R"({"result":"success","record_spooled":"yes"})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const UnitEnd end = JudgeWorkerEnd(Exited(0), false, c.doc, "");
    EXPECT_EQ(end.serial, c.serial);
    EXPECT_EQ(end.record_pending, c.pending);
  }
}

// A document counts as written only once it parses as a whole JSON object; a prefix left by a
// worker cut off mid-write must not count.
TEST(WorkerProtocol, TheDocumentCountsAsWrittenOnlyWhenItIsWhole) {
  const std::string whole = "{\n  \"result\": \"success\",\n  \"verify\": {\n    \"a\": 1\n  }\n}\n";
  EXPECT_TRUE(WorkerDocumentWritten(whole));
  EXPECT_TRUE(WorkerDocumentWritten("{\"result\":\"success\"}\n"));
  // Each prefix that stops before the final closing brace, the empty one included, counts as not
  // written.
  for (size_t cut = 0; cut + 2 < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(WorkerDocumentWritten(whole.substr(0, cut)));
  }
  // Valid JSON that is not an object is no document either.
  EXPECT_FALSE(WorkerDocumentWritten("[1, 2]\n"));
  EXPECT_FALSE(WorkerDocumentWritten("{\n  \"a\": 1,\n}\n"));  // not JSON
}

}  // namespace
}  // namespace qt70::station::test
