// The main dialog: the single owner of the tool's state. It holds the
// settings, the OTP engine, the configuration files and the device link by
// value, binds the settings to the controls of template 102, and is the
// operator interface through which those components show boxes, the status
// line and the control states.
#pragma once

#include <QIcon>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/run_outcome.h"
#include "config/config_files.h"
#include "config/settings.h"
#include "device/device_link.h"
#include "device/device_session.h"
#include "engine/operator.h"
#include "engine/otp_engine.h"
#include "platform/dialog.h"

class QSocketNotifier;

namespace qt70 {

namespace prod {
class ProgramJob;
}

class CTandoOTPDlg : public CDialog, public IOperator {
  Q_OBJECT

 public:
  // portsDir: the folder of emulated ports; empty for the usual one.
  explicit CTandoOTPDlg(QWidget* pParent = nullptr, const std::string& portsDir = {});
  ~CTandoOTPDlg() override;

  // --- framework overrides --------------------------------------------------
  bool OnInitDialog() override;
  void DoDataExchange(CDataExchange* pDX) override;
  bool OnCommand(int id, unsigned code) override;
  void OnSysCommand(unsigned nID, long lParam) override;
  long OnDeviceChange(unsigned event, const DeviceBroadcast* data) override;
  QIcon OnQueryDragIcon() const { return m_hIcon; }

  // --- control states -------------------------------------------------------
  void EnableControls();
  void DisableControls();
  void DisableControls1();

  // --- command handlers -----------------------------------------------------
  void OnCbnSelchangeComboComNumber();
  void OnBnClickedButtonProgram();
  void OnBnClickedButtonRefresh();
  void OnBnClickedButtonLoadXmlfile();
  void OnBnClickedButtonLoadDefaults();
  void OnBnClickedCheckMfgStringUseDefault();
  void OnBnClickedCheckProductStringUseDefault();
  void OnBnClickedCheckSerialnumStringUseDefault();

  // --- the operator interface, on the controls -------------------------------
  // A box through the operator interface (its listener hears of it), not
  // CDialog's own.
  using IOperator::MessageBox;
  int ShowMessageBox(std::string_view text, std::string_view caption, unsigned style) override;
  void SetDlgItemText(int id, std::string_view text) override;
  void ShowDlgItem(int id, bool show) override;
  void EnableDlgItem(int id, bool enable) override;
  bool UpdateData(bool saveAndValidate) override;
  void SetControlState(ControlState state) override;
  void SetReadOnly(int id, bool readOnly) override;
  void SetFocus(int id) override;
  void SetCurSel(int id, int index) override;
  // Shows the run's progress on the status line and paints what waits to
  // be painted, without taking input.
  void Progress(unsigned entry, unsigned total) override;

  // The exit status the application ends with: 1 after a configuration file
  // of an unsupported version, else 0.
  int ExitStatus() const { return m_exitStatus; }

  // --- state, held by value ------------------------------------------------
  CSettings m_settings;
  CDeviceLink m_link{*this};
  COtpEngine m_engine{m_link, *this, m_files};
  CConfigFiles m_files{m_engine, *this};
  CDeviceSession m_device;
  QIcon m_hIcon;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void FillPortList();
  void WatchPortMonitor();
  void ToggleUseDefault(int& flag, int editId);
  // Whether the chip on the open port answers a quiet OTP read.
  bool ChipAnswers();
  // Puts a text on the status line while a Program command works, and
  // paints it at once.
  void ShowWork(const char* text);
  // The run with the status line's texts around it: "Reading the chip..."
  // until the first entry, "Verifying the chip..." while the job reads the
  // chip after the run, then the run's own outcome again.
  void RunJob(prod::ProgramJob& job);

  std::vector<std::unique_ptr<QSocketNotifier>> m_notifiers;
  int m_exitStatus = kExitOk;
  // While a Program command runs: the boxes it has shown (text, caption),
  // none of which is shown twice.
  bool m_bOneAccount = false;
  std::vector<std::pair<std::string, std::string>> m_said;
  // While a Program command's production job runs: the job, which leaves
  // the time its boxes wait for the operator out of the record's duration.
  prod::ProgramJob* m_job = nullptr;
};

}  // namespace qt70
