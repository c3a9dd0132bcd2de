#include "station/window/station_window.h"

#include <QDateTime>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollArea>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "base/escape.h"

namespace qt70::station {

namespace {

// Text that comes from outside (port names, workers' messages) is shown
// with its control characters escaped, as the terminal shows it.
QString Outside(const std::string& text) { return QString::fromStdString(EscapeControls(text)); }

// The lines of a multi-line text from outside (a worker's message), each
// with its control characters escaped.
QStringList OutsideLines(const std::string& text) {
  QStringList lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines << Outside(line).trimmed();
    start = end + 1;
  }
  return lines;
}

QString Clock(int64_t ms) {
  if (ms <= 0) return {};
  return QDateTime::fromMSecsSinceEpoch(ms).toString("HH:mm:ss");
}

// Failed and skipped units say why; a skipped one without a reason was a
// chip that was locked already.
std::string Why(const PortStatus& status) {
  if (!status.reason.empty()) return status.reason;
  if (status.state == PortState::Skipped) return "already programmed";
  if (status.state == PortState::Failed && !status.result.empty()) return status.result;
  return {};
}

}  // namespace

std::string ProgressText(unsigned entry, unsigned total) {
  if (total == 0) return "starting";
  if (entry > total) return "verifying";
  char text[64];
  std::snprintf(text, sizeof text, "entry %u of %u", entry, total);
  return text;
}

std::string TotalsText(const Totals& totals, int64_t now_ms) {
  char yield[32] = "-";
  if (totals.passed + totals.failed > 0)
    std::snprintf(yield, sizeof yield, "%.1f %%", 100.0 * totals.Yield());
  char text[200];
  std::snprintf(text, sizeof text, "Passed %u   Failed %u   Skipped %u   Yield %s   %.0f units/h",
                totals.passed, totals.failed, totals.skipped, yield,
                std::round(totals.UnitsPerHour(now_ms)));
  return text;
}

// --- The tile of a port -----------------------------------------------------------

CPortTile::CPortTile(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  setMinimumSize(180, 110);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 8);
  m_name = new QLabel(this);
  m_name->setObjectName("name");
  QFont bold = m_name->font();
  bold.setBold(true);
  m_name->setFont(bold);
  m_state = new QLabel(this);
  m_state->setObjectName("state");
  QFont big = m_state->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  m_state->setFont(big);
  m_progress = new QProgressBar(this);
  m_progress->setObjectName("progress");
  m_progress->setTextVisible(true);
  m_detail = new QLabel(this);
  m_detail->setObjectName("detail");
  m_detail->setWordWrap(true);
  layout->addWidget(m_name);
  layout->addWidget(m_state);
  layout->addWidget(m_progress);
  layout->addWidget(m_detail);
  layout->addStretch(1);
}

QColor CPortTile::StateColour(PortState state) {
  switch (state) {
    case PortState::Idle: return QColor(0xc8, 0xc8, 0xc8);         // grey
    case PortState::Programming: return QColor(0x2f, 0x6f, 0xd0);  // blue
    case PortState::Passed: return QColor(0x2e, 0x9d, 0x48);       // green
    case PortState::Failed: return QColor(0xd0, 0x34, 0x2c);       // red
    case PortState::Skipped: return QColor(0xf0, 0xa8, 0x20);      // amber
  }
  return QColor(0xc8, 0xc8, 0xc8);
}

const char* CPortTile::StateTitle(PortState state) {
  switch (state) {
    case PortState::Idle: return "Idle";
    case PortState::Programming: return "Programming";
    case PortState::Passed: return "Passed";
    case PortState::Failed: return "Failed";
    case PortState::Skipped: return "Skipped";
  }
  return "Idle";
}

void CPortTile::Show(const PortStatus& status) {
  const QColor background = StateColour(status.state);
  // Light text on the dark colours, dark text on grey and amber (by the
  // colour's luma, as the eye sees it).
  const double luma = 0.299 * background.red() + 0.587 * background.green() + 0.114 * background.blue();
  const QColor text = luma < 150 ? QColor(Qt::white) : QColor(Qt::black);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::WindowText, text);
  setPalette(palette);

  m_name->setText(Outside(status.port));
  m_state->setText(StateTitle(status.state));

  const bool programming = status.state == PortState::Programming;
  m_progress->setVisible(programming);
  if (programming) {
    // The bar counts the entries written; entry `entry` is the one in hand.
    const unsigned total = status.total;
    const unsigned done = total == 0 ? 0 : (status.entry > total ? total : status.entry - (status.entry > 0));
    m_progress->setRange(0, total == 0 ? 1 : static_cast<int>(total));
    m_progress->setValue(static_cast<int>(done));
    m_progress->setFormat(QString::fromStdString(ProgressText(status.entry, total)));
  }

  QString detail, tip;
  switch (status.state) {
    case PortState::Idle:
      detail = status.present ? QString() : QStringLiteral("no chip");
      break;
    case PortState::Programming:
    case PortState::Passed:
      if (!status.serial.empty()) detail = "Serial " + Outside(status.serial);
      break;
    case PortState::Failed:
    case PortState::Skipped: {
      // The tile has room for the first line; the whole reason is its tip.
      const QStringList lines = OutsideLines(Why(status));
      if (!lines.isEmpty()) detail = lines.front();
      tip = lines.join('\n');
      break;
    }
  }
  m_detail->setText(detail);
  setToolTip(tip);
  m_detail->setVisible(!detail.isEmpty());
}

// --- The window -------------------------------------------------------------------

CStationWindow::CStationWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle("QT70L5530 OTP Station");
  auto* layout = new QVBoxLayout(this);

  m_message = new QLabel(this);
  m_message->setObjectName("message");
  m_message->setWordWrap(true);
  layout->addWidget(m_message);

  m_tileArea = new QWidget(this);
  m_grid = new QGridLayout(m_tileArea);
  m_grid->setSpacing(8);
  auto* scroll = new QScrollArea(this);
  scroll->setWidget(m_tileArea);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll, 3);

  m_totals = new QLabel(this);
  m_totals->setObjectName("totals");
  QFont bold = m_totals->font();
  bold.setBold(true);
  m_totals->setFont(bold);
  layout->addWidget(m_totals);

  auto* recentTitle = new QLabel("Last units", this);
  layout->addWidget(recentTitle);
  m_recent = new QTreeWidget(this);
  m_recent->setObjectName("recent");
  m_recent->setRootIsDecorated(false);
  m_recent->setSelectionMode(QAbstractItemView::NoSelection);
  m_recent->setHeaderLabels({"Time", "Port", "Result", "Serial", "Reason"});
  m_recent->header()->setStretchLastSection(true);
  layout->addWidget(m_recent, 2);

  resize(820, 600);
}

void CStationWindow::Show(const StationSnapshot& snapshot, int64_t now_ms) {
  const size_t count = snapshot.ports.size();
  // The grid is laid out again only when the number of ports changes.
  if (count != m_tiles.size()) {
    for (CPortTile* tile : m_tiles) {
      m_grid->removeWidget(tile);
      delete tile;
    }
    m_tiles.clear();
    const int columns = count <= 4 ? static_cast<int>(count ? count : 1)
                                   : std::min(8, static_cast<int>(std::ceil(std::sqrt(count))));
    // Columns of equal width; the rows keep the tiles' height and the space
    // left goes below them.
    for (int c = 0; c < m_grid->columnCount(); ++c) m_grid->setColumnStretch(c, 0);
    for (int r = 0; r < m_grid->rowCount(); ++r) m_grid->setRowStretch(r, 0);
    for (int c = 0; c < columns; ++c) m_grid->setColumnStretch(c, 1);
    m_grid->setRowStretch(static_cast<int>((count + columns - 1) / columns), 1);
    for (size_t i = 0; i < count; ++i) {
      auto* tile = new CPortTile(m_tileArea);
      m_grid->addWidget(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
      m_tiles.push_back(tile);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    m_tiles[i]->setObjectName(QString::fromStdString("tile:" + snapshot.ports[i].port));
    m_tiles[i]->Show(snapshot.ports[i]);
  }

  m_totals->setText(QString::fromStdString(TotalsText(snapshot.totals, now_ms)));

  m_recent->clear();
  for (const PortStatus& unit : snapshot.recent) {
    auto* item = new QTreeWidgetItem(m_recent);
    item->setText(0, Clock(unit.ended_ms));
    item->setText(1, Outside(unit.port));
    item->setText(2, CPortTile::StateTitle(unit.state));
    // A skipped unit's number went back to the pool: it is no unit's.
    if (unit.state != PortState::Skipped) item->setText(3, Outside(unit.serial));
    item->setText(4, OutsideLines(Why(unit)).join(' '));
    item->setForeground(2, CPortTile::StateColour(unit.state).darker(130));
  }
  for (int c = 0; c < 4; ++c) m_recent->resizeColumnToContents(c);
}

void CStationWindow::ShowMessage(const std::string& text) { m_message->setText(Outside(text)); }

bool CStationWindow::SaveScreenshot(const std::string& path, std::string* error) {
  const QPixmap picture = grab();
  if (picture.isNull() || !picture.save(QFile::decodeName(path.c_str()), "PNG")) {
    if (error) *error = "cannot write the screenshot " + path;
    return false;
  }
  return true;
}

CPortTile* CStationWindow::Tile(const std::string& port) const {
  const QString name = QString::fromStdString("tile:" + port);
  for (CPortTile* tile : m_tiles)
    if (tile->objectName() == name) return tile;
  return nullptr;
}

}  // namespace qt70::station
