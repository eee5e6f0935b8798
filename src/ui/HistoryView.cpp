/*
 * Builds a table dialog from a list of records that is fixed at construction, with table row n
 * showing record n throughout. Filtering hides rows instead of removing them, so the filter and
 * the copied text can look records up by row number. Selection changes and filter changes both end
 * in updateCopyButton, which enables Copy when selectedText has something to give.
 */
#include "HistoryView.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The header labels and the cells array in the constructor follow this order, so a new column
// needs an entry at the same position in all three. Count must stay last, as it sizes the table
// and the array.
enum Column {
    Time,
    Station,
    AppVersion,
    Type,
    Serial,
    Before,
    Target,
    Back,
    Outcome,
    Cause,
    Duration,
    Image,
    Count
};

} // namespace

// Turns the stored outcome keyword into a translated label. A keyword not listed here comes back
// unchanged, so the table shows the raw word instead of an empty cell.
QString HistoryView::outcomeText(const QString &outcome)
{
    if (outcome == QLatin1String("verified"))
        return tr("Verified");
    if (outcome == QLatin1String("other-version"))
        return tr("Other version read back");
    if (outcome == QLatin1String("not-back"))
        return tr("Did not come back");
    if (outcome == QLatin1String("failed"))
        return tr("Failed");
    if (outcome == QLatin1String("in-bootloader"))
        return tr("Left in update mode");
    if (outcome == QLatin1String("unverified"))
        return tr("Not verified (local image)");
    if (outcome == QLatin1String("stopped"))
        return tr("Stopped");
    return outcome;
}

HistoryView::HistoryView(QList<HistoryRecord> records, QWidget *parent)
    : QDialog(parent)
    , m_records(std::move(records))
{
    setObjectName(QStringLiteral("historyView"));
    setWindowTitle(tr("Update History"));
    setAccessibleName(tr("Update History"));

    auto *filterLabel = new QLabel(tr("Serial number:"), this);
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("historyFilter"));
    m_filter->setPlaceholderText(tr("Filter by serial number"));
    m_filter->setAccessibleName(tr("Filter by serial number"));
    m_filter->setClearButtonEnabled(true);
    filterLabel->setBuddy(m_filter);
    // setFilter uses m_table and m_copy, which are created further down, so the field's text must
    // not be changed before both exist.
    connect(m_filter, &QLineEdit::textChanged, this, &HistoryView::setFilter);

    m_table = new QTableWidget(int(m_records.size()), Count, this);
    m_table->setObjectName(QStringLiteral("historyTable"));
    m_table->setAccessibleName(tr("Updates, newest first"));
    m_table->setHorizontalHeaderLabels(
        { tr("Time"), tr("Station"), tr("App version"), tr("Type"), tr("Serial number"), tr("Before"),
            tr("Target"), tr("Read back"), tr("Outcome"), tr("Cause"), tr("Duration"), tr("Image") });
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setWordWrap(false);
    // Sorting stays off in this table: reordered rows would no longer match the indexes into
    // m_records that setFilter and selectedText use.
    for (int row = 0; row < m_records.size(); ++row) {
        const HistoryRecord &r = m_records[row];
        // A cause of "none" and a negative duration give empty cells. 12345 ms is divided to
        // 12.345 and shown as "12.3 s", while 0 ms still shows "0.0 s".
        const QString cells[Count] = { r.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            r.station, r.appVersion, r.type, r.serial, r.versionBefore, r.target, r.versionBack,
            outcomeText(r.outcome), r.cause == QLatin1String("none") ? QString() : r.cause,
            r.durationMs < 0 ? QString() : tr("%1 s").arg(double(r.durationMs) / 1000.0, 0, 'f', 1),
            r.localImage ? tr("%1 (local file)").arg(r.imageKey) : r.imageKey };
        for (int c = 0; c < Count; ++c)
            m_table->setItem(row, c, new QTableWidgetItem(cells[c]));
        // The full time with its zone, and the image's checksum, where a cell has no room.
        m_table->item(row, Time)->setToolTip(r.time.toUTC().toString(Qt::ISODateWithMs));
        if (!r.imageSha256.isEmpty())
            m_table->item(row, Image)->setToolTip(QStringLiteral("SHA-256 ") + r.imageSha256);
    }
    m_table->resizeColumnsToContents();
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &HistoryView::updateCopyButton);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    m_copy = buttons->addButton(tr("Copy"), QDialogButtonBox::ActionRole);
    m_copy->setObjectName(QStringLiteral("historyCopy"));
    m_copy->setAccessibleName(tr("Copy the selected updates"));
    m_copy->setEnabled(false);
    connect(m_copy, &QPushButton::clicked, this, &HistoryView::copySelection);
    // Close has the reject role, so pressing it arrives as rejected, not accepted.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *filterRow = new QHBoxLayout;
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(m_filter, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(filterRow);
    if (m_records.isEmpty()) {
        auto *empty = new QLabel(tr("No update has been run on this computer yet."), this);
        empty->setObjectName(QStringLiteral("historyEmpty"));
        layout->addWidget(empty);
    }
    layout->addWidget(m_table, 1);
    layout->addWidget(buttons);
    resize(900, 420);
}

// Works both as the slot of the filter field and as a direct call. A direct call with new text
// changes the field, which re-enters here with equal text, so the recursion ends after one level.
// The field keeps the text as typed, but spaces around it are ignored in matching: " 12a " finds
// serial X12A7.
void HistoryView::setFilter(const QString &text)
{
    if (m_filter->text() != text)
        m_filter->setText(text); // comes back here through textChanged
    const QString wanted = text.trimmed();
    for (int row = 0; row < m_records.size(); ++row)
        m_table->setRowHidden(row, !m_records[row].serial.contains(wanted, Qt::CaseInsensitive));
    // Hiding a row sends no selection change, so the button has to be refreshed here.
    updateCopyButton();
}

// Goes through the rows in table order, whatever order they were selected in. With rows 0, 2 and 5
// selected and row 2 hidden by the filter, the result is the header and records 0 and 5. With no
// such row the text is empty, without even the header, and the callers test for that.
QString HistoryView::selectedText() const
{
    QStringList lines;
    for (int row = 0; row < m_records.size(); ++row) {
        if (!m_table->isRowHidden(row) && m_table->selectionModel()->isRowSelected(row, {}))
            lines.append(historyText(m_records[row]));
    }
    if (lines.isEmpty())
        return {};
    lines.prepend(historyColumns());
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void HistoryView::copySelection()
{
    const QString text = selectedText();
    // An empty result leaves the clipboard's present content alone.
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void HistoryView::updateCopyButton()
{
    // Asking selectedText itself keeps the button in step with what a copy would yield, at the
    // cost of building the text on each change.
    m_copy->setEnabled(!selectedText().isEmpty());
}
