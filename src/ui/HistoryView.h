#pragma once

// "History…": the updates run on this computer, newest first, with a filter by serial number and
// a button that copies the chosen rows as text for a support request.

#include "UpdateHistory.h"

#include <QDialog>
#include <QList>

class QLineEdit;
class QPushButton;
class QTableWidget;

class HistoryView : public QDialog {
    Q_OBJECT
public:
    // `records` newest first.
    explicit HistoryView(QList<HistoryRecord> records, QWidget *parent = nullptr);

    // Shows only the rows whose serial number contains `text` (any case); empty: all.
    void setFilter(const QString &text);
    // The selected rows that are shown, as a header line and one tab-separated line each.
    QString selectedText() const;
    // Puts selectedText() on the clipboard.
    void copySelection();

    // The outcome's name as the table shows it.
    static QString outcomeText(const QString &outcome);

private:
    void updateCopyButton();

    QList<HistoryRecord> m_records;
    QLineEdit *m_filter = nullptr;
    QTableWidget *m_table = nullptr;
    QPushButton *m_copy = nullptr;
};
