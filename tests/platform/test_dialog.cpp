// The dialog at run time: message boxes (scripted and shown), the keys that
// end it, the sorted port list, the wheel over lists, device notifications
// (also inside a modal box), the system menu stand-in, the screenshot, the wait cursor and the
// file dialog.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <atomic>
#include <thread>

#include "platform_test.h"

namespace qt70::test {
namespace {

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
};

std::vector<std::string> Entries(const CComboBox* combo) {
  std::vector<std::string> out;
  for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i).toStdString());
  return out;
}

// The message box that is open now, if any.
QMessageBox* OpenBox() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// The script hands out answers in order: the first box gets IDNO. Once the list is used up, a
// YES/NO box comes back IDYES and an OK-style box IDOK. Each box is recorded with its text,
// caption and style. 0x24 is MB_YESNO 0x04 plus MB_ICONQUESTION 0x20, and 0x30 is
// MB_ICONEXCLAMATION. AfxMessageBox records kTestAppName as its caption.
TEST_F(DialogTest, ScriptedBoxesAreRecordedAndAnswered) {
  ScriptedMessageBoxes boxes;
  boxes.answers = {IDNO};
  EXPECT_EQ(ShowMessageBox(nullptr, "This is only one time programmable.  Do you wish to proceed?",
                           "Confirm...", MB_YESNO | MB_ICONQUESTION),
            IDNO);
  EXPECT_EQ(ShowMessageBox(nullptr, "Again?", "Confirm...", MB_YESNO | MB_ICONQUESTION), IDYES);
  EXPECT_EQ(AfxMessageBox("Can't register device notification: x", MB_ICONEXCLAMATION), IDOK);
  const std::vector<MessageBoxRecord> want{
      {"This is only one time programmable.  Do you wish to proceed?", "Confirm...", 0x24},
      {"Again?", "Confirm...", 0x24},
      {"Can't register device notification: x", kTestAppName, 0x30}};
  EXPECT_EQ(boxes.boxes, want);
  {
    // Scripts nest; the inner one is taken off at its end.
    ScriptedMessageBoxes inner;
    // While the inner script exists, boxes are recorded there and not in the outer one.
    ShowMessageBox(nullptr, "inner", "", MB_OK);
    EXPECT_EQ(inner.boxes.size(), 1u);
  }
  // The inner script has ended, so this box goes to the outer script again. That makes four
  // records, three from above plus this one, not five.
  ShowMessageBox(nullptr, "outer", "", MB_OK);
  EXPECT_EQ(boxes.boxes.size(), 4u);
  EXPECT_EQ(boxes.boxes.back().caption, "");
}

// Each case pairs a box style and the button pressed on the real box with the id ShowMessageBox
// must return.
TEST_F(DialogTest, ShownBoxesReturnThePressedButton) {
  struct Case {
    unsigned style;
    QMessageBox::StandardButton press;
    int answer;
  };
  const Case cases[] = {{MB_OK | MB_ICONERROR, QMessageBox::Ok, IDOK},
                        {MB_YESNO | MB_ICONQUESTION, QMessageBox::Yes, IDYES},
                        {MB_YESNO | MB_ICONQUESTION, QMessageBox::No, IDNO},
                        {MB_OKCANCEL, QMessageBox::Cancel, IDCANCEL}};
  for (const auto& c : cases) {
    std::string seenText, seenTitle;
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    // A zero-delay timer fires only once ShowMessageBox has entered the box's modal loop, so
    // OpenBox finds the box here. A failed ASSERT leaves only this lambda, not the test.
    QTimer::singleShot(0, [&] {
      QMessageBox* box = OpenBox();
      ASSERT_NE(box, nullptr);
      seenText = box->text().toStdString();
      seenTitle = box->windowTitle().toStdString();
      seenIcon = box->icon();
      // Clicking the standard button ends the modal loop, so ShowMessageBox returns and its result
      // can be compared.
      box->button(c.press)->click();
    });
    EXPECT_EQ(ShowMessageBox(nullptr, "The port is not free. \nPlease retry.", "Error : COM Port", c.style),
              c.answer);
    EXPECT_EQ(seenText, "The port is not free. \nPlease retry.");
    EXPECT_EQ(seenTitle, "Error : COM Port");
    // Only the error style has a fixed icon to check.
    if (c.style & MB_ICONERROR) {
      EXPECT_EQ(seenIcon, QMessageBox::Critical);
    }
  }
}

// Return in an edit runs the transfer. The edited vendor id lands in m_strVendorId, and the dialog
// is hidden when RunModal returns.
TEST_F(DialogTest, EnterEndsWithIdokAfterASuccessfulTransfer) {
  MainTemplateDialog dlg;
  const int result = RunModal(dlg, [&] {
    dlg.GetEdit(IDC_EDIT_VENDOR_ID)->setText("0x0403");
    dlg.SetFocus(IDC_EDIT_VENDOR_ID);
    QTest::keyClick(dlg.GetEdit(IDC_EDIT_VENDOR_ID), Qt::Key_Return);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(dlg.m_strVendorId, "0x0403");
  EXPECT_FALSE(dlg.isVisible());
}

TEST_F(DialogTest, EnterFromAnyControlButAPushButtonSendsIdok) {
  // Return from a list, a check box or an edit is sent as command 1, IDOK, with notification code
  // 0. No other command comes before it.
  for (int id : {IDC_COMBO_COM_NUMBER, IDC_COMBO_PARITY, IDC_CHECK_SELF_POWERED, IDC_EDIT_BAUD_RATE}) {
    SCOPED_TRACE(id);
    MainTemplateDialog dlg;
    const int result = RunModal(dlg, [&] {
      dlg.SetFocus(id);
      QWidget* target = dlg.focusWidget();  // the edit inside an editable list
      ASSERT_NE(target, nullptr);
      EXPECT_EQ(dlg.GetDlgCtrlID(target), id);
      QTest::keyClick(target, Qt::Key_Return);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dlg.log, std::vector<std::string>{"command 1/0"});
  }
}

// The empty baud rate makes the transfer fail. Its error box is caught by the script, so nothing
// blocks, and the dialog stays open. Keypad Enter, with KeypadModifier, is handled like Return.
// Escape then ends the run with IDCANCEL.
TEST_F(DialogTest, EnterWithAFailingTransferKeepsTheDialogOpen) {
  MainTemplateDialog dlg;
  ScriptedMessageBoxes boxes;
  bool openAfterEnter = false;
  const int result = RunModal(dlg, [&] {
    dlg.GetEdit(IDC_EDIT_BAUD_RATE)->setText("");
    QTest::keyClick(dlg.GetEdit(IDC_EDIT_MANUFACTURER), Qt::Key_Enter, Qt::KeypadModifier);
    openAfterEnter = dlg.isVisible();
    QTest::keyClick(&dlg, Qt::Key_Escape);
  });
  EXPECT_TRUE(openAfterEnter);
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Enter a positive integer."});
  EXPECT_EQ(result, IDCANCEL);
}

// Return on a push button clicks that button: command 1033 for Load Defaults, not IDOK. Exit, id
// 2, then logs command 2/0 and cancels.
TEST_F(DialogTest, EnterOnAPushButtonClicksIt) {
  MainTemplateDialog dlg;
  bool open = false;
  const int result = RunModal(dlg, [&] {
    dlg.SetFocus(IDC_BUTTON_LOAD_DEFAULTS);
    QTest::keyClick(dlg.GetButton(IDC_BUTTON_LOAD_DEFAULTS), Qt::Key_Return);
    open = dlg.isVisible();
    dlg.GetButton(IDCANCEL)->click();  // Exit
  });
  EXPECT_TRUE(open);
  EXPECT_EQ(dlg.log, (std::vector<std::string>{"command 1033/0", "command 2/0"}));
  EXPECT_EQ(result, IDCANCEL);
}

// Way 0 is Escape, way 1 is closing the window and way 2 is SC_CLOSE from the system menu. None of
// them transfers, so m_strVendorId stays empty. The two close ways go through syscommand 61536,
// which is SC_CLOSE 0xF060, before command 2.
TEST_F(DialogTest, EscapeAndTheCloseBoxCancelWithoutATransfer) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    MainTemplateDialog dlg;
    const int result = RunModal(dlg, [&] {
      dlg.GetEdit(IDC_EDIT_VENDOR_ID)->setText("0x0403");
      if (way == 0) QTest::keyClick(dlg.GetEdit(IDC_EDIT_VENDOR_ID), Qt::Key_Escape);
      if (way == 1) dlg.close();
      if (way == 2) dlg.SendSysCommand(SC_CLOSE);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dlg.m_strVendorId, "");
    const std::vector<std::string> escape{"command 2/0"};
    const std::vector<std::string> closeBox{"syscommand 61536", "command 2/0"};
    EXPECT_EQ(dlg.log, way == 0 ? escape : closeBox);
  }
}

// The plain About dialog ends with IDOK on Return and IDCANCEL on Escape, with no subclass needed.
TEST_F(DialogTest, AboutBoxEndsWithOkOnEnter) {
  CDialog about(IDD_ABOUTBOX);
  EXPECT_EQ(RunModal(about, [&] { QTest::keyClick(&about, Qt::Key_Return); }), IDOK);
  CDialog again(IDD_ABOUTBOX);
  EXPECT_EQ(RunModal(again, [&] { QTest::keyClick(&again, Qt::Key_Escape); }), IDCANCEL);
}

// EndDialog called inside OnInitDialog makes DoModal return that code, 7, without waiting for
// input.
TEST_F(DialogTest, EndDialogDuringInitReturnsAtOnce) {
  class Quick : public CDialog {
   public:
    Quick() : CDialog(IDD_ABOUTBOX) {}
    bool OnInitDialog() override {
      CDialog::OnInitDialog();
      EndDialog(7);
      return true;
    }
  };
  Quick q;
  EXPECT_EQ(q.DoModal(), 7);
}

// Sorting is case-insensitive and character by character, and each AddString returns the new
// index. COM10 goes before COM2 because '1' < '2'. com3 goes after both, at 2. COM1 is a prefix of
// COM10, so it goes first, at 0. qt70chip-a is last, at 4, because 'q' comes after 'c'. Com1
// equals COM1 and is placed after it, at 1.
TEST_F(DialogTest, PortListSortsLikeTheSortedListBox) {
  MainTemplateDialog dlg;
  dlg.Create();
  CComboBox* ports = dlg.GetComboBox(IDC_COMBO_COM_NUMBER);
  EXPECT_EQ(ports->AddString("COM2"), 0);
  EXPECT_EQ(ports->AddString("COM10"), 0);
  EXPECT_EQ(ports->AddString("com3"), 2);
  EXPECT_EQ(ports->AddString("COM1"), 0);
  EXPECT_EQ(ports->AddString("qt70chip-a"), 4);
  EXPECT_EQ(ports->AddString("Com1"), 1);  // equal names keep their arrival order
  EXPECT_EQ(Entries(ports), (std::vector<std::string>{"COM1", "Com1", "COM10", "COM2", "com3", "qt70chip-a"}));
  // Adding never selects; deleting the selected entry clears the selection.
  EXPECT_EQ(ports->GetCurSel(), -1);
  // Index 3 is COM2. DeleteString returns the count left, 5, and an index past the end gives -1.
  ports->SetCurSel(3);
  EXPECT_EQ(ports->DeleteString(3), 5);
  EXPECT_EQ(ports->GetCurSel(), -1);
  EXPECT_EQ(ports->DeleteString(9), -1);
  for (int i = ports->GetCount() - 1; i >= 0; --i) ports->DeleteString(i);
  EXPECT_EQ(ports->GetCount(), 0);
  ports->AddString("COM4");
  EXPECT_EQ(ports->GetCurSel(), -1);
  // With only one entry, index 5 is out of range and SetCurSel returns -1.
  EXPECT_EQ(ports->SetCurSel(5), -1);
  // Only the operator's choice is a selection change.
  ports->SetCurSel(0);
  EXPECT_TRUE(dlg.log.empty());
  // Only the activated signal logs a command, 1000/1, where 1 is the selection-change code. The
  // SetCurSel from code just above logged nothing.
  emit ports->activated(0);
  EXPECT_EQ(dlg.log, std::vector<std::string>{"command 1000/1"});
  // The other lists are not sorted.
  EXPECT_FALSE(dlg.GetComboBox(IDC_COMBO_PARITY)->IsSorted());
}

// One notch of the wheel over the middle of a list; negative: towards the
// operator, to the next entry.
void Wheel(QWidget* list, int notches) {
  // The event is placed at the widget's center, in local and global coordinates.
  const QPointF at = QRectF(list->rect()).center();
  // One notch is an angle delta of 120, and a negative delta turns towards the operator. sendEvent
  // delivers the event before it returns, so results can be checked at once.
  QWheelEvent event(at, list->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(list, &event);
}

// The dialog is shown and activated so that focus changes take effect. The test waits up to 2000
// ms for that.
TEST_F(DialogTest, TheWheelTurnsOnlyAListThatHasTheFocus) {
  MainTemplateDialog dlg;
  dlg.Create();
  dlg.show();
  dlg.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg, 2000));
  const std::string selchange = "command " + std::to_string(IDC_COMBO_PARITY) + "/1";
  for (bool editable : {false, true}) {
    SCOPED_TRACE(editable);
    dlg.log.clear();
    // A list of the template and one made by code: neither takes the focus
    // from a wheel, nor turns under it without the focus.
    CComboBox loose(&dlg, editable, false);
    for (const char* entry : {"a", "b", "c"}) loose.AddString(entry);
    loose.SetCurSel(1);
    loose.setGeometry(0, 0, 80, 20);
    loose.show();
    // WheelFocus is a set of bits, so the test requires that not all of them are set on the list
    // made by code.
    EXPECT_NE(loose.focusPolicy() & Qt::WheelFocus, Qt::WheelFocus);
    CComboBox* parity = dlg.GetComboBox(IDC_COMBO_PARITY);
    parity->SetCurSel(1);
    dlg.SetFocus(IDC_EDIT_VENDOR_ID);
    // Each list gets one notch each way without the focus. If a list had turned, its selection or
    // the log would show it.
    for (QWidget* list : {static_cast<QWidget*>(parity), static_cast<QWidget*>(&loose)}) {
      Wheel(list, -1);
      Wheel(list, 1);
    }
    EXPECT_EQ(parity->GetCurSel(), 1);
    EXPECT_EQ(loose.GetCurSel(), 1);
    EXPECT_TRUE(dlg.log.empty()) << ::testing::PrintToString(dlg.log);
    // With the focus the wheel chooses, as a click in the list does.
    dlg.SetFocus(IDC_COMBO_PARITY);
    // With the focus, one notch towards the operator moves parity from 1 to 2 and logs the same
    // selection change as a click.
    Wheel(parity, -1);
    EXPECT_EQ(parity->GetCurSel(), 2);
    EXPECT_EQ(dlg.log, std::vector<std::string>{selchange});
    loose.setFocus();
    // One notch away from the operator moves the loose list from 1 back to 0.
    Wheel(&loose, 1);
    EXPECT_EQ(loose.GetCurSel(), 0);
  }
}

// The poster is called on another thread. join makes sure the call has finished before the log is
// checked. The notification is only queued there and runs during processEvents. The log shows
// 0x8004 as the decimal 32772.
TEST_F(DialogTest, NotificationsFromAnotherThreadArriveOnTheWindowThread) {
  MainTemplateDialog dlg;
  dlg.Create();
  const auto windowThread = std::this_thread::get_id();
  std::thread::id handledOn;
  dlg.onDevice = [&] { handledOn = std::this_thread::get_id(); };
  DeviceChangeSink post = dlg.DeviceChangePoster();
  std::thread monitor([&] { post(0x8004, 3, "COM7"); });
  monitor.join();
  EXPECT_TRUE(dlg.log.empty());  // queued, not run on the monitor thread
  QCoreApplication::processEvents();
  EXPECT_EQ(dlg.log, std::vector<std::string>{"device 32772 3 COM7"});
  EXPECT_EQ(handledOn, windowThread);
}

// onDevice runs inside the message box's nested loop. It records that the box was open and clicks
// Ok, so MessageBox returns IDOK.
TEST_F(DialogTest, NotificationsArriveWhileAModalBoxIsOpen) {
  MainTemplateDialog dlg;
  dlg.Create();
  DeviceChangeSink post = dlg.DeviceChangePoster();
  bool boxWasOpen = false;
  dlg.onDevice = [&] {
    boxWasOpen = OpenBox() != nullptr;
    if (QMessageBox* box = OpenBox()) box->button(QMessageBox::Ok)->click();
  };
  // The box opens; a monitor thread then reports the removal of the port.
  QTimer::singleShot(0, [&] { std::thread([post] { post(0x8004, 3, "COM5"); }).join(); });
  // After 5000 ms the failsafe closes any box still open, so a notification that never arrives
  // cannot hang the test.
  QTimer failsafe;
  QObject::connect(&failsafe, &QTimer::timeout, [] { if (QMessageBox* b = OpenBox()) b->close(); });
  failsafe.start(5000);
  const int answer = dlg.MessageBox("Reading the chip failed.", "Error", MB_ICONERROR);
  EXPECT_EQ(answer, IDOK);
  EXPECT_TRUE(boxWasOpen);
  EXPECT_EQ(dlg.log, std::vector<std::string>{"device 32772 3 COM5"});
}

// With runEvents set, a scripted box processes pending events. The notification posted before it,
// 0x8000 or 32768, is handled during MessageBox and not before.
TEST_F(DialogTest, ScriptedBoxesCanRunTheNestedLoop) {
  MainTemplateDialog dlg;
  dlg.Create();
  ScriptedMessageBoxes boxes;
  boxes.runEvents = true;
  dlg.DeviceChangePoster()(0x8000, 3, "COM9");
  EXPECT_TRUE(dlg.log.empty());
  dlg.MessageBox("box", "Error", MB_ICONERROR);
  EXPECT_EQ(dlg.log, std::vector<std::string>{"device 32768 3 COM9"});
}

// The poster outlives the dialog. A notification queued for it and one posted after it is gone
// must both be dropped when events run. SUCCEED marks the test as passed if nothing crashed.
TEST_F(DialogTest, NotificationsForAGoneDialogAreDropped) {
  DeviceChangeSink post;
  {
    MainTemplateDialog dlg;
    dlg.Create();
    post = dlg.DeviceChangePoster();
    post(0x8000, 3, "COM1");
  }
  QCoreApplication::processEvents();  // no crash: the dialog is gone
  post(0x8000, 3, "COM2");
  QCoreApplication::processEvents();
  SUCCEED();
}

TEST_F(DialogTest, SystemMenuItemsReachOnSysCommand) {
  MainTemplateDialog dlg;
  dlg.Create();
  // Without the About item F1 does nothing.
  QTest::keyClick(&dlg, Qt::Key_F1);
  EXPECT_TRUE(dlg.log.empty());
  CSystemMenu* menu = dlg.GetSystemMenu(false);
  ASSERT_NE(menu, nullptr);
  menu->AppendMenu(MF_SEPARATOR);
  menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, LoadString(IDS_ABOUTBOX));
  // The system menu starts with one item, Close. The two appends make three actions, each with its
  // command in data(). The unique_ptr owns the QMenu that was built.
  std::unique_ptr<QMenu> shown(dlg.CreateSystemMenu(nullptr));
  const auto actions = shown->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->data().toUInt(), SC_CLOSE);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "&About QT70L5530OTP...");
  EXPECT_EQ(actions[2]->data().toUInt(), 16u);
  // With the About item in place, F1 sends its id, 16, as a system command.
  QTest::keyClick(&dlg, Qt::Key_F1);
  EXPECT_EQ(dlg.log, std::vector<std::string>{"syscommand 16"});
  // GetSystemMenu(true) returns nullptr, and afterwards the menu no longer has the About item.
  EXPECT_EQ(dlg.GetSystemMenu(true), nullptr);
  EXPECT_FALSE(dlg.GetSystemMenu(false)->HasItem(IDM_ABOUTBOX));
}

TEST_F(DialogTest, ContextMenuOffersTheSystemMenu) {
  MainTemplateDialog dlg;
  dlg.Create();
  dlg.GetSystemMenu(false)->AppendMenu(MF_SEPARATOR);
  dlg.GetSystemMenu(false)->AppendMenu(MF_STRING, IDM_ABOUTBOX, LoadString(IDS_ABOUTBOX));
  dlg.show();
  // The zero-delay timer runs while the popup is open. It picks the About action and presses
  // Return on it.
  QTimer::singleShot(0, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* a : menu->actions())
      if (a->text() == "&About QT70L5530OTP...") menu->setActiveAction(a);
    QTest::keyClick(menu, Qt::Key_Return);
  });
  QTimer failsafe;
  QObject::connect(&failsafe, &QTimer::timeout, [] {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  failsafe.start(5000);
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg.mapToGlobal(QPoint(5, 5)));
  // The log is checked right after sendEvent, so the popup opens, runs and ends within this call.
  QApplication::sendEvent(&dlg, &event);
  EXPECT_EQ(dlg.log, std::vector<std::string>{"syscommand 16"});
  dlg.hide();
}

TEST_F(DialogTest, TheFileDialogShowsTitleFilterAndFolder) {
  // An empty settings.xml is written so that selectFile names a file that exists.
  QTemporaryDir dir;
  QFile file(dir.path() + "/settings.xml");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  std::string title, filters, folder;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle().toStdString();
    filters = dialog->nameFilters().join("|").toStdString();
    folder = dialog->directory().absolutePath().toStdString();
    dialog->selectFile(dir.path() + "/settings.xml");
    // accept is called through the meta-object system and ends the file dialog's modal loop with a
    // result.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  QTimer failsafe;
  QObject::connect(&failsafe, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  failsafe.start(5000);
  // The request holds the title, the filter text, "*.xml" and the start folder, in that order.
  CFileDialog open;
  open.m_request = {"Open QT70L5530IL16 Config .xml File XML File", "XML Files (*.xml)", "*.xml",
                    dir.path().toStdString()};
  EXPECT_EQ(open.DoModal(), IDOK);
  EXPECT_EQ(title, "Open QT70L5530IL16 Config .xml File XML File");
  EXPECT_EQ(filters, "XML Files (*.xml)");
  // Both paths go through QDir::absolutePath before they are compared.
  EXPECT_EQ(folder, QDir(dir.path()).absolutePath().toStdString());
  EXPECT_EQ(open.GetPathName(), (dir.path() + "/settings.xml").toStdString());
}

TEST_F(DialogTest, StartupScreenshot) {
  QTemporaryDir dir;
  const std::string path = (dir.path() + "/main.png").toStdString();
  MainTemplateDialog dlg;
  // With a screenshot path set, DoModal saves the picture and ends with IDCANCEL on its own.
  // StartupScreenshotSaved reports success or fills error.
  dlg.SetStartupScreenshot(path);
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  std::string error;
  EXPECT_TRUE(dlg.StartupScreenshotSaved(&error)) << error;
  const QImage image(QString::fromStdString(path));
  // The picture is in device pixels. For example, a 732x634 window at ratio 2 gives 1464x1268.
  EXPECT_EQ(image.size(), dlg.size() * dlg.devicePixelRatio());
  // A folder that does not exist is reported.
  EXPECT_FALSE(dlg.SaveScreenshot(dir.path().toStdString() + "/no/such/dir.png", &error));
  EXPECT_NE(error.find("no/such/dir.png"), std::string::npos);
}

// CWaitCursor and BeginWaitCursor each add one level, and there is one override cursor, the wait
// cursor, while the depth is above 0. The EndWaitCursor and the end of outer's scope bring it back
// to none.
TEST_F(DialogTest, WaitCursorNests) {
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  {
    CWaitCursor outer;
    BeginWaitCursor();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_EQ(WaitCursorDepth(), 2);
    EndWaitCursor();
  }
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The depth does not go below 0.
  EndWaitCursor();  // one too many does nothing
  EXPECT_EQ(WaitCursorDepth(), 0);
}

// Each DoModal takes the next result in order. A path gives IDOK with that path, and nullopt gives
// IDCANCEL with an empty path. Every request is recorded as it was.
TEST_F(DialogTest, FileDialogScript) {
  ScriptedFileDialogs files;
  files.results = {std::string("/tmp/a.xml"), std::nullopt};
  CFileDialog open;
  open.m_request = {"Open QT70L5530IL16 Config .xml File XML File", "XML Files (*.xml)", "*.xml", "/opt/qt70"};
  EXPECT_EQ(open.DoModal(), IDOK);
  EXPECT_EQ(open.GetPathName(), "/tmp/a.xml");
  EXPECT_EQ(open.DoModal(), IDCANCEL);
  EXPECT_EQ(open.GetPathName(), "");
  ASSERT_EQ(files.requests.size(), 2u);
  EXPECT_EQ(files.requests[0], open.m_request);
  EXPECT_FALSE(GetModuleFileName().empty());
}

}  // namespace
}  // namespace qt70::test
