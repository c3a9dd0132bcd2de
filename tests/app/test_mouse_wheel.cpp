// The mouse wheel over the dialog's lists: a list turns with the wheel only
// while it has the keyboard focus. A wheel that merely passes over a list
// changes neither the setting it shows nor, over the port list, the port,
// so Program never burns an entry the operator did not choose.
#include <QWheelEvent>

#include "app_rig.h"

namespace qt70::test {
namespace {

class MouseWheel : public DialogRig {
 protected:
  // Both chips blank, COM5 chosen and a full set of settings typed, the
  // focus on the Vendor ID edit.
  void StartEditing() {
    AddChip("COM5");
    AddChip("COM6");
    Start();
    ChoosePort("COM5");
    FillValidSettings();
    dlg->SetFocus(IDC_EDIT_VENDOR_ID);
    ASSERT_EQ(Focus(), IDC_EDIT_VENDOR_ID);
  }
  // Notches of the wheel over the middle of a list: positive away from the
  // operator (towards the entry above), negative towards the operator.
  void Wheel(int id, int notches) {
    CComboBox* list = dlg->GetComboBox(id);
    const QPointF at = QRectF(list->rect()).center();
    QWheelEvent event(at, list->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list, &event);
    QCoreApplication::processEvents();
  }
  // The notch that would move the list to another entry from where it is.
  int Towards(int id) { return Selection(id) + 1 < dlg->GetComboBox(id)->count() ? -1 : 1; }
};

constexpr int kLists[] = {IDC_COMBO_CORE_CLOCK, IDC_COMBO_PARITY, IDC_COMBO_DATA_BITS,
                          IDC_COMBO_CHAR_FORMAT, IDC_COMBO_COM_NUMBER};

TEST_F(MouseWheel, AWheelOverAListWithoutTheFocusChangesNothing) {
  StartEditing();
  std::map<int, int> before;
  for (int id : kLists) before[id] = Selection(id);
  const uint64_t com6Requests = chips["COM6"]->TotalRequests();
  for (int id : kLists) {
    SCOPED_TRACE(id);
    // A real wheel gives the focus to a widget that takes it from the wheel;
    // a list takes it from a click or the Tab key only.
    EXPECT_NE(dlg->GetComboBox(id)->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus);
    // A notch either way, the first one towards an entry that is there.
    const int notch = Towards(id);
    for (int notches : {notch, -notch, 3 * notch}) {
      Wheel(id, notches);
      EXPECT_EQ(Selection(id), before[id]) << notches;
    }
    EXPECT_EQ(Focus(), IDC_EDIT_VENDOR_ID);
  }
  // Still COM5, with everything that was typed: the port list did not switch
  // ports (which would have cleared every setting).
  EXPECT_EQ(Text(IDC_COMBO_COM_NUMBER), "COM5");
  EXPECT_EQ(chips["COM6"]->TotalRequests(), com6Requests);
  EXPECT_EQ(Text(IDC_EDIT_VENDOR_ID), "0x2f4a");
  EXPECT_EQ(Text(IDC_EDIT_SERIAL_NUMBER), "KL0000001");
  EXPECT_EQ(Text(IDC_COMBO_CORE_CLOCK), "48 MHz");
  ExpectState(State::Editing);
  EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);

  // What Program takes from the screen is what was chosen.
  ASSERT_TRUE(dlg->UpdateData(true));
  EXPECT_EQ(dlg->m_settings.m_strComPort, "COM5");
  EXPECT_EQ(dlg->m_settings.m_nCoreClock, before[IDC_COMBO_CORE_CLOCK]);
  EXPECT_EQ(dlg->m_settings.m_nParity, before[IDC_COMBO_PARITY]);
  EXPECT_EQ(dlg->m_settings.m_nDataBits, before[IDC_COMBO_DATA_BITS]);
  EXPECT_EQ(dlg->m_settings.m_nCharFormat, before[IDC_COMBO_CHAR_FORMAT]);
}

TEST_F(MouseWheel, AFocusedListStillTurnsWithTheWheel) {
  StartEditing();
  for (int id : {IDC_COMBO_CORE_CLOCK, IDC_COMBO_PARITY, IDC_COMBO_DATA_BITS,
                 IDC_COMBO_CHAR_FORMAT}) {
    SCOPED_TRACE(id);
    dlg->SetFocus(id);
    const int from = Selection(id);
    const int notch = Towards(id);
    Wheel(id, notch);
    EXPECT_EQ(Selection(id), from - notch);
  }
  // On the port list the wheel chooses the next port, as a click on it
  // would: COM6 is opened and the settings start again from the chip.
  dlg->SetFocus(IDC_COMBO_COM_NUMBER);
  Wheel(IDC_COMBO_COM_NUMBER, -1);
  EXPECT_EQ(Text(IDC_COMBO_COM_NUMBER), "COM6");
  EXPECT_GT(chips["COM6"]->TotalRequests(), 0u);
  EXPECT_EQ(Text(IDC_EDIT_VENDOR_ID), "");
  ExpectState(State::Editing);
}

}  // namespace
}  // namespace qt70::test
