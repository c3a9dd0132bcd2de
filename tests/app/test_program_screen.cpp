// What the screen shows while the Program command works: the confirmation
// gone before the run starts, "Reading the chip..." during the image read,
// the run's progress painted on the status line while the window thread is
// busy (without taking input), the outcome box gone and "Verifying the
// chip..." during the read after the run, then the run's outcome; and
// message boxes wide enough for their captions.
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPaintEvent>
#include <algorithm>

#include "app_rig.h"

namespace qt70::test {
namespace {

// Records, in order, every paint of the whole dialog, every paint of the
// status line with the text it shows, and every key that reaches the
// Vendor ID edit; with a chip, also how many requests it had had at each.
class ScreenLog : public QObject {
 public:
  ScreenLog(CTandoOTPDlg& dialog, const EmulatedChip* chip = nullptr)
      : m_dialog(dialog), m_chip(chip) {
    m_status = dialog.GetStatic(IDC_STATIC_STATUS);
    m_edit = dialog.GetEdit(IDC_EDIT_VENDOR_ID);
    for (QObject* o : {static_cast<QObject*>(&dialog), static_cast<QObject*>(m_status),
                       static_cast<QObject*>(m_edit)})
      o->installEventFilter(this);
  }
  ~ScreenLog() override {
    for (QObject* o : {static_cast<QObject*>(&m_dialog), static_cast<QObject*>(m_status),
                       static_cast<QObject*>(m_edit)})
      o->removeEventFilter(this);
  }
  void Box(const std::string& text) { Add("box: " + text); }
  // The chip's requests when the entry was recorded.
  uint64_t RequestsAt(const std::string& entry) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i] == entry) return requests[i];
    ADD_FAILURE() << "nothing recorded as " << entry;
    return 0;
  }

  std::vector<std::string> entries;
  std::vector<uint64_t> requests;
  std::function<void()> onFirstProgress;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched == &m_dialog) {
      if (static_cast<QPaintEvent*>(event)->rect().contains(m_dialog.rect())) Add("dialog");
    } else if (event->type() == QEvent::Paint && watched == m_status) {
      const std::string text = m_status->text().toStdString();
      if (entries.empty() || entries.back() != "status: " + text) Add("status: " + text);
      if (text.rfind("Programming entry 1 of", 0) == 0 && onFirstProgress) {
        auto once = std::move(onFirstProgress);
        onFirstProgress = nullptr;
        once();
      }
    } else if (event->type() == QEvent::KeyPress && watched == m_edit) {
      Add("key");
    }
    return false;
  }

 private:
  void Add(std::string entry) {
    entries.push_back(std::move(entry));
    requests.push_back(m_chip ? m_chip->TotalRequests() : 0);
  }

  CTandoOTPDlg& m_dialog;
  const EmulatedChip* m_chip;
  QLabel* m_status;
  CEdit* m_edit;
};

using ProgramScreen = DialogRig;

TEST_F(ProgramScreen, TheRunPaintsItsProgressAfterTheConfirmationIsGoneAndTakesNoInput) {
  EmulatedChip& chip = AddChip("COM5");
  Start();
  ChoosePort("COM5");
  FillValidSettings();
  QCoreApplication::processEvents();  // what is pending before the command
  const uint64_t requestsBefore = chip.TotalRequests();
  ScreenLog log(*dlg, &chip);
  boxes.whileOpen = [&](const MessageBoxRecord& box) { log.Box(box.text); };
  // A key pressed while the run works (a posted event stands for it) must
  // wait until the run is over.
  CEdit* vendor = dlg->GetEdit(IDC_EDIT_VENDOR_ID);
  log.onFirstProgress = [&] {
    QCoreApplication::postEvent(vendor, new QKeyEvent(QEvent::KeyPress, Qt::Key_9, Qt::NoModifier, "9"));
  };
  boxes.boxes.clear();
  Click(IDC_BUTTON_PROGRAM);
  const std::vector<std::string> during = log.entries;
  QCoreApplication::removePostedEvents(vendor, QEvent::KeyPress);

  const unsigned total = dlg->m_engine.m_nWriteCount;
  ASSERT_GT(total, 2u);
  std::vector<std::string> expected = {"box: " + boxes.boxes[0].text, "dialog",
                                       "status: Reading the chip..."};
  for (unsigned i = 1; i <= total; ++i)
    expected.push_back("status: Programming entry " + std::to_string(i) + " of " +
                       std::to_string(total) + "...");
  expected.push_back("status: Programming done: " + std::to_string(total) + " entries.");
  expected.push_back("box: OTP successful..");
  // The outcome box painted over, then the read after the run, then the
  // run's own outcome.
  expected.push_back("dialog");
  expected.push_back("status: Verifying the chip...");
  expected.push_back("status: OTP STATUS: Successfully programmed.");
  // The confirmation was painted over first, then each entry as it began,
  // and no key was taken before the command had ended.
  EXPECT_EQ(during, expected);
  EXPECT_EQ(Text(IDC_STATIC_STATUS), "OTP STATUS: Successfully programmed.");
  EXPECT_TRUE(StatusVisible());

  // Each text was on the screen before the read it names: the image read
  // (512 bytes) came after "Reading the chip...", the verification's read
  // after "Verifying the chip..." and after the outcome box was painted
  // over.
  EXPECT_EQ(log.RequestsAt("status: Reading the chip..."), requestsBefore);
  const uint64_t firstEntry =
      log.RequestsAt("status: Programming entry 1 of " + std::to_string(total) + "...");
  EXPECT_GE(firstEntry - requestsBefore, 512u);
  const uint64_t verifying = log.RequestsAt("status: Verifying the chip...");
  EXPECT_EQ(verifying, log.RequestsAt("box: OTP successful.."));
  EXPECT_GE(log.RequestsAt("status: OTP STATUS: Successfully programmed.") - verifying, 512u);
}

// The status line after runs that end otherwise: the read after the run
// comes only after a run that went through its list; a run that stopped
// (a chip pulled out answers nothing) leaves its own outcome, never
// "Reading the chip...".
TEST_F(ProgramScreen, TheStatusLineSaysVerifyingOnlyWhenTheChipIsReadAfterTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    int unplugAfterRunStart;  // requests into the run; 0: none
    bool verified;
    const char* outcome;
  };
  const Case cases[] = {
      {"bits failed", {"stuck=0x00C.1", "stuck2=0x00C.1"}, 0, true,
       "OTP ERROR: Some bits were not programmed correctly."},
      {"pulled during the image read", {}, 100, false,
       "OTP ERROR: The chip does not answer register requests.  OTP Stopped."},
      {"pulled during the list", {}, 800, false,
       "OTP ERROR: The chip does not answer register requests.  OTP Stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.reset();
    EmulatedChip& chip = AddChip("COM5", c.faults);
    Start();
    ChoosePort("COM5");
    FillValidSettings();
    QCoreApplication::processEvents();
    if (c.unplugAfterRunStart > 0) {
      std::string error;
      ASSERT_TRUE(chip.AddFault(
          "unplug-after=" + std::to_string(chip.TotalRequests() + c.unplugAfterRunStart), &error))
          << error;
    }
    ScreenLog log(*dlg, &chip);
    Click(IDC_BUTTON_PROGRAM);
    const std::vector<std::string>& seen = log.entries;
    EXPECT_NE(std::find(seen.begin(), seen.end(), "status: Reading the chip..."), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "status: Verifying the chip...") != seen.end(),
              c.verified)
        << ::testing::PrintToString(seen);
    EXPECT_EQ(Text(IDC_STATIC_STATUS), c.outcome);
    EXPECT_TRUE(StatusVisible());
  }
}

// Real boxes, each answered with its default button as soon as it shows;
// records each box's caption and width.
class RealBoxes : public DialogRig {
 protected:
  struct Shown {
    std::string caption;
    int width;
  };
  std::vector<Shown> ClickWithRealBoxes(int id) {
    std::vector<Shown> shown;
    MessageBoxHook scripted = SetMessageBoxHook(nullptr);
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || !box->defaultButton()) return;
      shown.push_back({box->windowTitle().toStdString(), box->width()});
      box->defaultButton()->click();
    });
    answer.start();
    Click(id);
    answer.stop();
    SetMessageBoxHook(std::move(scripted));
    return shown;
  }
  // What a title bar needs for the caption: its text in a bold title font
  // and, beside it, the window's icon and its buttons (about 30 pixels
  // each, four of them).
  static int TitleBarWidth(const std::string& caption) {
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(QString::fromStdString(caption)) + 4 * 30;
  }
};

TEST_F(RealBoxes, EveryBoxIsWideEnoughForItsCaption) {
  AddChip("COM5");
  Start();
  ChoosePort("COM5");
  FillValidSettings();
  // A warning with a long caption over a short text.
  Type(IDC_EDIT_BAUD_RATE, "0");
  std::vector<Shown> shown = ClickWithRealBoxes(IDC_BUTTON_PROGRAM);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].caption, "Warning! Improper value to Write");
  // A short caption over a short text.
  Type(IDC_EDIT_BAUD_RATE, "9600");
  const std::vector<Shown> run = ClickWithRealBoxes(IDC_BUTTON_PROGRAM);
  shown.insert(shown.end(), run.begin(), run.end());
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[3].caption, "Success");
  EXPECT_EQ(Text(IDC_STATIC_STATUS), "OTP STATUS: Successfully programmed.");
  for (const Shown& box : shown)
    EXPECT_GE(box.width, TitleBarWidth(box.caption)) << box.caption;
}

}  // namespace
}  // namespace qt70::test
