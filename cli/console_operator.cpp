/*
 * ConsoleOperator turns the engine's operator calls into lines on stderr. Every box and status
 * line is also kept in process-wide lists for the JSON document. Error boxes are counted so that
 * StatusAfterBoxes can turn an exit of 0 into kExitDevice. A Yes/No box is answered by assume_yes
 * or asked through AskYesNo. Progress feeds both the progress line and the event stream.
 */
#include "console_operator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/escape.h"
#include "cli.h"
#include "events.h"
#include "progress.h"
#include "res/resource.h"
#include "signals.h"
#include "terminal.h"

namespace qt70::cli {

namespace {

// Counts over every ConsoleOperator of the process, unlike the member error_boxes.
int g_errorBoxes = 0;
std::vector<ShownBox> g_boxes;
std::vector<std::string> g_statusLines;

// Escapes every control character but the line breaks of a box.
std::string EscapeBoxText(std::string_view text) {
  std::string out;
  // Each piece between line breaks is escaped on its own, so the breaks survive: "a\nb" gives
  // escaped "a", a real break, then escaped "b". With npos, substr takes the rest.
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    out += EscapeControls(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

int ConsoleOperator::ShowMessageBox(std::string_view text, std::string_view caption, unsigned style) {
  if ((style & MB_ICONMASK) == MB_ICONERROR) {
    ++error_boxes;
    ++g_errorBoxes;
  }
  ClearProgress();
  // Recorded first with IDOK_ANSWER; a Yes/No box then overwrites the answer through
  // g_boxes.back().
  g_boxes.push_back({std::string(caption), std::string(text), style, IDOK_ANSWER});
  const std::string head = EscapeControls(caption) + ": " + EscapeBoxText(text);
  if ((style & MB_TYPEMASK) == MB_YESNO) {
    if (assume_yes) {
      std::cerr << head << " yes\n";
      return g_boxes.back().answer = IDYES;
    }
    // Only the caption here; AskYesNo prints the question with " [y/N] ".
    std::cerr << EscapeControls(caption) << ": ";
    return g_boxes.back().answer = AskYesNo(EscapeBoxText(text)) ? IDYES : IDNO;
  }
  std::cerr << head << '\n';
  return IDOK_ANSWER;
}

void ConsoleOperator::SetDlgItemText(int id, std::string_view text) {
  if (id != IDC_STATIC_STATUS) return;
  ClearProgress();
  g_statusLines.emplace_back(text);
  std::cerr << "Status: " << EscapeControls(text) << '\n';
}

void ConsoleOperator::ShowDlgItem(int, bool) {}
void ConsoleOperator::EnableDlgItem(int, bool) {}

bool ConsoleOperator::StopRequested() {
  // The engine asks only between write-list entries: it is burning now.
  EnterBurnPhase();
  return StopSignal() != 0 || StdoutFailed();
}

void ConsoleOperator::Progress(unsigned entry, unsigned total) {
  ShowProgress(entry, total);
  EmitProgressEvent(entry, total);
}

int ErrorBoxesShown() { return g_errorBoxes; }

int StatusAfterBoxes(int status) {
  // For example, 0 after one error box gives kExitDevice; any nonzero status is kept as it is.
  return status == kExitOk && g_errorBoxes > 0 ? kExitDevice : status;
}

const std::vector<ShownBox>& BoxesShown() { return g_boxes; }
const std::vector<std::string>& StatusLinesShown() { return g_statusLines; }

bool AskYesNo(std::string_view question) {
  std::cerr << question << " [y/N] " << std::flush;
  if (!IsTerminal(StdStream::In)) {
    std::cerr << "\nno terminal to answer on; use --yes\n";
    return false;
  }
  std::string answer;
  switch (ReadTerminalLine(&answer)) {
    case LineRead::Line:
      break;
    case LineRead::Error:
      std::cerr << '\n';
      return false;
    default:  // the input ended; or a stop signal came, whose note ended the line
      return false;
  }
  // Only these four words mean yes; an empty line or anything else is no.
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

bool StdoutFailed() { return std::ferror(stdout) != 0 || std::cout.fail(); }

bool FlushStdout(std::string* why) {
  std::cout.flush();
  errno = 0;
  // `why` is set only when fflush fails; the result still reflects an earlier failed write.
  if (std::fflush(stdout) != 0 && why) *why = std::strerror(errno);
  return !StdoutFailed();
}

}  // namespace qt70::cli
