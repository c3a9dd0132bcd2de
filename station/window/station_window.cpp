/*
 * Turns one station snapshot into widgets. Helpers build the shown texts: outside text is escaped,
 * reasons are split into lines, and the header, totals and progress strings are composed.
 * CPortTile paints one PortStatus as a coloured tile. CStationWindow stacks a message, header and
 * totals above a splitter that holds a scroll area of tiles in a grid and the list of recent
 * units. Show() first matches the number of tiles to the ports and then fills everything in.
 * Resize events reach eventFilter, which reflows the grid's columns and refits the split until the
 * operator drags the splitter.
 */
#include "station/window/station_window.h"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/escape.h"
#include "base/run_outcome.h"
#include "platform/resources.h"
#include "res/resource.h"
#include "station/worker_protocol.h"

namespace qt70::station {

namespace {

// Text that comes from outside (port names, workers' messages) is shown as
// every view shows it: controls escaped, bytes that are not UTF-8 replaced.
QString Outside(const std::string& text) { return QString::fromStdString(ShownText(text)); }

// The lines of a multi-line text from outside (a worker's message), each
// shown as above.
QStringList OutsideLines(const std::string& text) {
  QStringList lines;
  size_t start = 0;
  // Using `<=` lets the last segment run even when the text is empty or ends in a newline; after
  // the last line `start` becomes size()+1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Lines with only spaces, tabs or carriage returns are dropped, so "a\n\r\nb" gives the two
    // lines "a" and "b".
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines << Outside(line).trimmed();
    start = end + 1;
  }
  return lines;
}

QString Clock(int64_t ms) {
  // Zero or a negative time means the unit has no end time, so the cell stays empty.
  if (ms <= 0) return {};
  return QDateTime::fromMSecsSinceEpoch(ms).toString("HH:mm:ss");
}

// Failed and skipped units, and ports that are no unit, say why; a skipped
// one without a reason was a chip that holds the configuration already.
std::string Why(const PortStatus& status) {
  // The order matters: an explicit reason always wins, a skipped unit then falls back to the
  // already-programmed reason, and a failed one falls back to its result name.
  if (!status.reason.empty()) return status.reason;
  if (status.state == PortState::Skipped) return kReasonAlreadyProgrammed;
  if (status.state == PortState::Failed && !status.result.empty()) return status.result;
  return {};
}

bool Interrupted(const PortStatus& status) {
  // An interrupted unit is a failed one whose result is the Interrupted outcome name; tiles and
  // the list show it amber and titled "Interrupted" instead of red "Failed".
  return status.state == PortState::Failed &&
         status.result == OutcomeName(RunOutcome::Interrupted);
}

// A unit's outcome, kept on the tile after its chip was taken out.
bool Verdict(PortState state) {
  return state == PortState::Passed || state == PortState::Failed || state == PortState::Skipped;
}

constexpr int kTileSpacing = 6;

}  // namespace

std::string ProgressText(unsigned entry, unsigned total) {
  // A total of zero means the entries are not known yet; an entry past the total, such as entry 13
  // of 12, means all entries are written.
  if (total == 0) return "starting";
  if (entry > total) return "verifying";
  char text[64];
  std::snprintf(text, sizeof text, "entry %u of %u", entry, total);
  return text;
}

std::string TotalsText(const Totals& totals, int64_t now_ms) {
  // The yield stays "-" until at least one unit has passed or failed; skipped units do not count
  // toward it.
  char yield[32] = "-";
  if (totals.passed + totals.failed > 0)
    std::snprintf(yield, sizeof yield, "%.1f %%", 100.0 * totals.Yield());
  char rate[32] = "-";
  // The rate stays "-" while UnitsPerHour gives no value, and is rounded to a whole number.
  if (const std::optional<double> perHour = totals.UnitsPerHour(now_ms))
    std::snprintf(rate, sizeof rate, "%.0f", std::round(*perHour));
  char text[200];
  std::snprintf(text, sizeof text, "Passed %u   Failed %u   Skipped %u   Yield %s   %s units/h",
                totals.passed, totals.failed, totals.skipped, yield, rate);
  return text;
}

std::string HeaderText(const StationInfo& info) {
  // Only the file name of the configuration path is shown; when the path has none (it ends in a
  // separator), the whole path is shown instead.
  const std::string name =
      QFileInfo(QFile::decodeName(info.config.c_str())).fileName().toStdString();
  std::string text = "Configuration " + ShownText(name.empty() ? info.config : name) +
                     " (sha256 " + info.config_sha256.substr(0, 8) + ")";
  text += "   Pool ";
  if (info.pool.empty()) {
    text += "none";
  } else {
    text += ShownText(info.pool);
    // The next serial and free count appear only when the pool's figures are known; an empty next
    // serial reads "none".
    if (info.pool_known) {
      const std::string next = info.pool_next.empty() ? "none" : ShownText(info.pool_next);
      text += ": next " + next + ", " + std::to_string(info.pool_free) + " free";
    }
  }
  text += "   Station " + ShownText(info.station);
  text += "   Store " + ShownText(info.store);
  return text;
}

// --- A label that elides ----------------------------------------------------------

QSize CElidedLabel::minimumSizeHint() const {
  // Four average characters wide and one line tall, and sizeHint returns the same, so a long text
  // never asks the tile to grow.
  return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

QSize CElidedLabel::sizeHint() const { return minimumSizeHint(); }

void CElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  painter.setPen(palette().color(foregroundRole()));
  // Painting is done here instead of by QLabel, eliding to the current width while text() keeps
  // the full string.
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

// --- The tile of a port -----------------------------------------------------------

CPortTile::CPortTile(QWidget* parent) : QWidget(parent) {
  // Without auto-fill the Window colour that Show() puts in the palette would not paint the
  // background.
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 5, 8, 5);
  layout->setSpacing(2);
  m_name = new CElidedLabel(this);
  m_name->setObjectName("name");
  QFont bold = m_name->font();
  bold.setBold(true);
  m_name->setFont(bold);
  m_state = new CElidedLabel(this);
  m_state->setObjectName("state");
  QFont big = m_state->font();
  big.setPointSizeF(big.pointSizeF() * 1.2);
  big.setBold(true);
  m_state->setFont(big);
  m_progress = new QProgressBar(this);
  m_progress->setObjectName("progress");
  m_progress->setTextVisible(true);
  m_progress->setFixedHeight(fontMetrics().height() + 2);
  m_detail = new CElidedLabel(this);
  m_detail->setObjectName("detail");
  layout->addWidget(m_name);
  layout->addWidget(m_state);
  layout->addWidget(m_progress);
  layout->addWidget(m_detail);
  layout->addStretch(1);
  // One height for every state: room for the four lines of a running unit
  // (name, state, bar, serial number).
  const QMargins m = layout->contentsMargins();
  m_name->setFixedHeight(fontMetrics().height());
  m_state->setFixedHeight(QFontMetrics(big).height());
  m_detail->setFixedHeight(fontMetrics().height());
  // The fixed height is the sum of the four rows plus the three spacings between them, so tiles
  // keep one height whether the bar or the detail is hidden or shown.
  setFixedHeight(m.top() + m.bottom() + m_name->height() + m_state->height() +
                 m_progress->height() + m_detail->height() + 3 * layout->spacing());
  setMinimumWidth(kMinWidth);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QColor CPortTile::StateColour(PortState state) {
  switch (state) {
    case PortState::Idle:
    case PortState::NotAChip:
    case PortState::Busy: return QColor(0xc8, 0xc8, 0xc8);         // grey
    case PortState::Programming: return QColor(0x2f, 0x6f, 0xd0);  // blue
    case PortState::Passed: return QColor(0x2e, 0x9d, 0x48);       // green
    case PortState::Failed: return QColor(0xd0, 0x34, 0x2c);       // red
    case PortState::Skipped: return QColor(0xf0, 0xa8, 0x20);      // amber
  }
  // This is reached only for a value outside the listed states.
  return QColor(0xc8, 0xc8, 0xc8);
}

QColor CPortTile::TileColour(const PortStatus& status) {
  return Interrupted(status) ? StateColour(PortState::Skipped) : StateColour(status.state);
}

const char* CPortTile::StateTitle(PortState state) {
  switch (state) {
    case PortState::Idle: return "Idle";
    case PortState::Programming: return "Programming";
    case PortState::Passed: return "Passed";
    case PortState::Failed: return "Failed";
    case PortState::Skipped: return "Skipped";
    case PortState::NotAChip: return "Not a chip";
    case PortState::Busy: return "Busy";
  }
  return "Idle";
}

QString CPortTile::Title(const PortStatus& status) {
  QString title = Interrupted(status) ? QStringLiteral("Interrupted") : StateTitle(status.state);
  // " (removed)" is added only to a verdict (passed, failed or skipped) whose chip is no longer
  // present.
  if (!status.present && Verdict(status.state)) title += " (removed)";
  return title;
}

void CPortTile::Show(const PortStatus& status) {
  const QColor background = TileColour(status);
  // Light text on the dark colours, dark text on grey and amber (by the
  // colour's luma, as the eye sees it).
  const double luma = 0.299 * background.red() + 0.587 * background.green() + 0.114 * background.blue();
  const QColor text = luma < 150 ? QColor(Qt::white) : QColor(Qt::black);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::WindowText, text);
  setPalette(palette);

  m_name->setText(Outside(status.port));
  m_state->setText(Title(status));

  const bool programming = status.state == PortState::Programming;
  m_progress->setVisible(programming);
  if (programming) {
    // The bar counts the entries written; entry `entry` is the one in hand.
    const unsigned total = status.total;
    // Entry 3 of 12 shows 2 entries done, entry 0 shows 0, and entry 13 shows all 12. The `(entry
    // > 0)` guard keeps the subtraction from wrapping below zero.
    const unsigned done = total == 0 ? 0 : (status.entry > total ? total : status.entry - (status.entry > 0));
    // With no total the range is 0..1 with value 0, an empty bar, since a 0..0 range would make
    // QProgressBar show its busy animation.
    m_progress->setRange(0, total == 0 ? 1 : static_cast<int>(total));
    m_progress->setValue(static_cast<int>(done));
    m_progress->setFormat(QString::fromStdString(ProgressText(status.entry, total)));
  }

  QString detail;
  QStringList tip;
  const QString pending = status.record_pending ? QStringLiteral("record pending") : QString();
  switch (status.state) {
    case PortState::Idle:
      // An idle port with a chip shows no detail at all.
      detail = status.present ? QString() : QStringLiteral("no chip");
      break;
    case PortState::Programming:
    case PortState::Passed:
      if (!status.serial.empty()) detail = "Serial " + Outside(status.serial);
      if (!pending.isEmpty()) detail += (detail.isEmpty() ? "" : ", ") + pending;
      // For running and passed units the tooltip repeats the detail; an empty one is removed
      // before joining.
      tip << detail;
      break;
    case PortState::Failed:
    case PortState::Skipped:
    case PortState::NotAChip:
    case PortState::Busy: {
      // The tile has room for the first line; the whole reason is its tip,
      // with the serial number the chip holds.
      const QStringList lines = OutsideLines(Why(status));
      if (!lines.isEmpty()) detail = lines.front();
      // "not a chip: OTP is not supported": the title says the first part.
      const QString prefix = QString(StateTitle(status.state)).toLower() + ": ";
      if ((status.state == PortState::NotAChip || status.state == PortState::Busy) &&
          detail.startsWith(prefix))
        detail = detail.mid(prefix.size());
      if (!status.serial.empty()) tip << "Serial " + Outside(status.serial);
      tip << lines;
      if (!pending.isEmpty()) {
        detail += (detail.isEmpty() ? "" : ", ") + pending;
        tip << pending;
      }
      break;
    }
  }
  m_detail->setText(detail);
  // Empty entries are dropped so the tooltip has no blank lines, and an empty join clears the
  // tooltip.
  tip.removeAll(QString());
  setToolTip(tip.join('\n'));
  // Hiding an empty detail leaves its space unused, because the tile's height is fixed.
  m_detail->setVisible(!detail.isEmpty());
}

// --- The window -------------------------------------------------------------------

CStationWindow::CStationWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle("QT70L5530 OTP Station");
  setWindowIcon(LoadIcon(IDR_MAINFRAME));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(4);

  m_message = new QLabel(this);
  m_message->setObjectName("message");
  m_message->setWordWrap(true);
  m_message->hide();  // until there is something to say
  layout->addWidget(m_message);

  m_header = new QLabel(this);
  m_header->setObjectName("header");
  m_header->setWordWrap(true);
  m_header->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(m_header);

  m_totals = new QLabel(this);
  m_totals->setObjectName("totals");
  QFont bold = m_totals->font();
  bold.setBold(true);
  m_totals->setFont(bold);
  layout->addWidget(m_totals);

  m_splitter = new QSplitter(Qt::Vertical, this);
  m_splitter->setObjectName("splitter");
  m_splitter->setChildrenCollapsible(false);

  // The tiles: as many columns as fit the width, never a horizontal scroll.
  m_tileArea = new QWidget;
  auto* tileColumn = new QVBoxLayout(m_tileArea);
  tileColumn->setContentsMargins(0, 0, 0, 0);
  tileColumn->setSpacing(0);
  m_grid = new QGridLayout;
  m_grid->setSpacing(kTileSpacing);
  m_grid->setContentsMargins(0, 0, 0, 0);
  tileColumn->addLayout(m_grid);
  // The stretch takes the extra height, so the grid's rows stay packed at the top.
  tileColumn->addStretch(1);  // the tiles keep their height; the space left goes below them
  m_scroll = new QScrollArea;
  m_scroll->setObjectName("tiles");
  m_scroll->setWidget(m_tileArea);
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport's resizes drive Reflow through eventFilter; with horizontal scrolling off, the
  // columns must always fit its width.
  m_scroll->viewport()->installEventFilter(this);
  m_splitter->addWidget(m_scroll);

  auto* recentBox = new QWidget;
  auto* recentLayout = new QVBoxLayout(recentBox);
  recentLayout->setContentsMargins(0, 0, 0, 0);
  recentLayout->setSpacing(2);
  recentLayout->addWidget(new QLabel("Last units", recentBox));
  m_recent = new QTreeWidget(recentBox);
  m_recent->setObjectName("recent");
  m_recent->setRootIsDecorated(false);
  m_recent->setSelectionMode(QAbstractItemView::NoSelection);
  m_recent->setHeaderLabels({"Time", "Port", "Result", "Serial", "Reason"});
  m_recent->header()->setStretchLastSection(true);
  // The list never gets shorter than its header plus about three rows; FitSplit reads this
  // minimum.
  m_recent->setMinimumHeight(m_recent->header()->sizeHint().height() +
                             3 * fontMetrics().height());
  recentLayout->addWidget(m_recent);
  m_splitter->addWidget(recentBox);
  // The tiles take what the window gains; the list keeps its height.
  m_splitter->setStretchFactor(0, 1);
  m_splitter->setStretchFactor(1, 0);
  // Once the splitter is dragged, FitSplit stops resizing it for the rest of the window's life.
  connect(m_splitter, &QSplitter::splitterMoved, this, [this] { m_userSplit = true; });
  m_splitter->installEventFilter(this);
  layout->addWidget(m_splitter, 1);

  resize(1024, 680);
}

void CStationWindow::FitSplit() {
  if (m_userSplit) return;
  const int total = m_splitter->height() - m_splitter->handleWidth();
  const int count = static_cast<int>(m_tiles.size());
  // Worked through: 10 tiles in 4 columns make 3 rows; with 80-pixel tiles the need is 3×80 + 2×6
  // = 252 plus the frame.
  const int rows = count == 0 ? 1 : (count + m_columns - 1) / m_columns;
  const int tileHeight = m_tiles.empty() ? 0 : m_tiles.front()->height();
  const int need = rows * tileHeight + (rows - 1) * kTileSpacing + 2 * m_scroll->frameWidth();
  const int listMin = m_splitter->widget(1)->minimumSizeHint().height();
  // The tiles get what they need but leave the list its minimum, and never go below zero: with 500
  // pixels and a 100-pixel minimum they get 252 and the list 248.
  const int tiles = std::max(0, std::min(need, total - listMin));
  m_splitter->setSizes({tiles, total - tiles});
}

bool CStationWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == m_scroll->viewport()) Reflow(false);
    // The splitter changes height with the window, and with the lines above
    // it (a message that comes or goes).
    if (watched == m_splitter) FitSplit();
  }
  return QWidget::eventFilter(watched, event);
}

void CStationWindow::Reflow(bool force) {
  const int count = static_cast<int>(m_tiles.size());
  const int width = m_scroll->viewport()->width();
  // Example: a width of 640 gives (640+6)/(150+6) = 4 columns.
  const int fit = std::max(1, (width + kTileSpacing) / (CPortTile::kMinWidth + kTileSpacing));
  // Capped at the tile count, so 2 tiles in a wide window fill 2 equal columns instead of leaving
  // empty ones.
  const int columns = std::clamp(fit, 1, std::max(count, 1));
  // Relayout is skipped unless the column count changed or the caller forces it, as when tiles are
  // added or removed.
  if (!force && columns == m_columns) return;
  m_columns = columns;
  for (CPortTile* tile : m_tiles) m_grid->removeWidget(tile);
  // Old column stretches are cleared first; otherwise a former, wider grid would keep stretched
  // empty columns.
  for (int c = 0; c < m_grid->columnCount(); ++c) m_grid->setColumnStretch(c, 0);
  // Columns of equal width.
  for (int c = 0; c < columns; ++c) m_grid->setColumnStretch(c, 1);
  for (int i = 0; i < count; ++i) m_grid->addWidget(m_tiles[i], i / columns, i % columns);
  // The row count may have changed, so the split is refitted.
  FitSplit();
}

void CStationWindow::Show(const StationSnapshot& snapshot, int64_t now_ms) {
  const size_t count = snapshot.ports.size();
  if (count != m_tiles.size()) {
    // Tiles pair with ports by index: surplus tiles are deleted from the end and missing ones
    // appended, and a forced reflow then places them all.
    while (m_tiles.size() > count) {
      m_grid->removeWidget(m_tiles.back());
      delete m_tiles.back();
      m_tiles.pop_back();
    }
    while (m_tiles.size() < count) m_tiles.push_back(new CPortTile(m_tileArea));
    Reflow(true);
  }
  for (size_t i = 0; i < count; ++i) {
    // The name is set on every call because the port at an index can change; Tile() looks tiles up
    // by this name.
    m_tiles[i]->setObjectName(QString::fromStdString("tile:" + snapshot.ports[i].port));
    m_tiles[i]->Show(snapshot.ports[i]);
  }

  m_header->setText(QString::fromStdString(HeaderText(snapshot.info)));
  m_header->setToolTip(Outside(snapshot.info.config) + "\nsha256 " +
                       QString::fromStdString(snapshot.info.config_sha256));
  std::string totals = TotalsText(snapshot.totals, now_ms);
  // Pending records are added only when there are any, so the usual line stays short.
  if (snapshot.records_pending > 0)
    totals += "   Records pending " + std::to_string(snapshot.records_pending);
  m_totals->setText(QString::fromStdString(totals));

  // The list is rebuilt from scratch on every call, so it always matches snapshot.recent.
  m_recent->clear();
  for (const PortStatus& unit : snapshot.recent) {
    auto* item = new QTreeWidgetItem(m_recent);
    item->setText(0, Clock(unit.ended_ms));
    item->setText(1, Outside(unit.port));
    QString result =
        Interrupted(unit) ? QStringLiteral("Interrupted") : CPortTile::StateTitle(unit.state);
    if (unit.record_pending) result += " (record pending)";
    item->setText(2, result);
    item->setText(3, Outside(unit.serial));
    const QStringList why = OutsideLines(Why(unit));
    item->setText(4, why.join(' '));
    // The column is cut at the window's edge: its tip holds the whole reason.
    item->setToolTip(4, why.join('\n'));
    // The result text uses the tile's colour, darkened so the amber and green stay readable on a
    // light background.
    item->setForeground(2, CPortTile::TileColour(unit).darker(130));
  }
  // Only the first four columns fit their contents; the reason column stretches to the edge.
  for (int c = 0; c < 4; ++c) m_recent->resizeColumnToContents(c);
}

void CStationWindow::ShowMessage(const std::string& text) {
  m_message->setText(Outside(text));
  // An empty message hides the line; its coming or going changes the splitter's height, which
  // triggers FitSplit.
  m_message->setVisible(!text.empty());
}

bool CStationWindow::SaveScreenshot(const std::string& path, std::string* error) {
  const QPixmap picture = grab();
  // A null grab and a failed save give the same error; the file is written as PNG whatever its
  // extension.
  if (picture.isNull() || !picture.save(QFile::decodeName(path.c_str()), "PNG")) {
    if (error) *error = "cannot write the screenshot " + path;
    return false;
  }
  return true;
}

CPortTile* CStationWindow::Tile(const std::string& port) const {
  const QString name = QString::fromStdString("tile:" + port);
  // This is a linear search by object name, which Show() keeps in step with the snapshot's ports.
  for (CPortTile* tile : m_tiles)
    if (tile->objectName() == name) return tile;
  return nullptr;
}

}  // namespace qt70::station
