// The operator on a terminal: message boxes print to stderr as
// "CAPTION: TEXT", the status line as "Status: TEXT"; a Yes/No question is
// answered by --yes, or asked on the terminal. Control characters in these
// texts are escaped (the line breaks of a box excepted), so that a text that
// came from outside cannot steer the terminal. On a terminal, the progress of
// a programming run is one line on stderr, rewritten in place.
#pragma once

#include <string>
#include <vector>

#include "engine/operator.h"

namespace qt70::cli {

class ConsoleOperator : public IOperator {
 public:
  int ShowMessageBox(std::string_view text, std::string_view caption, unsigned style) override;
  void SetDlgItemText(int id, std::string_view text) override;
  void ShowDlgItem(int id, bool show) override;
  void EnableDlgItem(int id, bool enable) override;
  // A run stops between entries on a stop signal, and when standard output
  // fails: the trace is the record of what was burnt.
  bool StopRequested() override;
  void Progress(unsigned entry, unsigned total) override;

  // Answers every Yes/No question with Yes.
  bool assume_yes = false;
  // Number of boxes shown with the error icon.
  int error_boxes = 0;
};

// Boxes with the error icon shown by every ConsoleOperator of the process.
int ErrorBoxesShown();
// A verb never ends with 0 after it showed an error box: `status`, or
// kExitDevice in place of kExitOk when an error box was shown.
int StatusAfterBoxes(int status);

// A message box as shown, with the answer to a Yes/No question.
struct ShownBox {
  std::string caption, text;
  unsigned style = 0;
  int answer = 0;
};
// The boxes and the status lines shown by every ConsoleOperator of the
// process, in order, for the JSON document.
const std::vector<ShownBox>& BoxesShown();
const std::vector<std::string>& StatusLinesShown();

// Asks a Yes/No question on the terminal; false without a terminal, at the
// end of input, and when a stop signal arrives while waiting.
bool AskYesNo(std::string_view question);

// True once a write to standard output has failed.
bool StdoutFailed();
// Flushes standard output; true when everything written to it arrived.
// `why` gets the reason of a failure when the system gave one.
bool FlushStdout(std::string* why);

}  // namespace qt70::cli
