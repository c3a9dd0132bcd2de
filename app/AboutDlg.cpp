#include "AboutDlg.h"

#include "platform/resources.h"
#include "res/resource.h"

namespace qt70 {

// The application's icon, as the main window has it, also when the box has
// no parent to take it from.
CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(IDD_ABOUTBOX, parent) {
  SetIcon(LoadIcon(IDR_MAINFRAME), true);
}

void CAboutDlg::DoDataExchange(CDataExchange*) {}

}  // namespace qt70
