/*
 * Shows past updates, either from this station's own record file or summed up from the reports in
 * the store. For the store, readStore() gathers everything into one StoreRead, which
 * printStoreJson() or printStoreText() then renders, so both forms show the same figures. A store
 * error does not discard what was fetched: the partial result is still printed, and the exit
 * status tells that it is incomplete. Local history ends with Ok, even when it is empty.
 */
#include "Commands.h"
#include "Engine.h"
#include "Report.h"
#include "Settings.h"
#include "StoreReports.h"
#include "awsManager.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>

using namespace std::chrono_literals;

namespace cli {

namespace {

// `history --store`: every listing page and report GET together.
constexpr auto kStoreHistoryBound = 3min;
// Without --since: this many days back, today included.
constexpr int kStoreHistoryDays = 30;
// Queued reports of this station go first, within this.
constexpr auto kFlushBound = 30s;

// Gives JSON null for empty text, so a reader can test for a problem without comparing strings.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// The result of one store query. Both dates are part of the range, and problem stays empty unless
// fetched carries an error.
struct StoreRead {
    QDate from;
    QDate to;
    storereports::FetchedReports fetched;
    ReportSummary summary;
    QString problem;
};

StoreRead readStore(CommandContext &context)
{
    Engine &engine = context.engine();
    // What this station could not send so far belongs in the sums too.
    engine.sendReports(kFlushBound);
    StoreRead r;
    r.to = QDateTime::currentDateTimeUtc().date(); // report keys are dated in UTC
    // The first day counts as well, hence the 1: with 30 days and an end of 30 June, the range
    // starts on 1 June.
    r.from = context.options().since.value_or(r.to.addDays(1 - kStoreHistoryDays));
    const awsManager &aws = engine.store();
    if (aws.client()) {
        r.fetched = storereports::fetchReports(*aws.client(), aws.bucket_name(), r.from, r.to,
            Settings::read().clamped().maxRequestsInFlight, QDeadlineTimer(kStoreHistoryBound));
    } else {
        // Without a client nothing is requested. The configuration problem is stored as an
        // ordinary fetch error, so the code below and the exit status treat it like any other.
        r.fetched.error = StoreError { aws.configurationProblem(), 0, StoreErrorKind::Configuration };
    }
    // Summed even after an error, from whatever bodies did arrive.
    r.summary = summarizeReports(r.fetched.bodies);
    if (r.fetched.error) {
        r.problem = QStringLiteral("Not every report could be read from the store: %1.")
                        .arg(plainCause(*r.fetched.error));
    }
    return r;
}

// Writes the document for complete and partial results alike; code is passed in so that the
// document and the process report the same status.
void printStoreJson(CommandContext &context, const StoreRead &r, int code)
{
    QJsonObject o;
    o[QStringLiteral("command")] = QStringLiteral("history");
    o[QStringLiteral("store")] = true;
    o[QStringLiteral("from")] = r.from.toString(Qt::ISODate);
    o[QStringLiteral("to")] = r.to.toString(Qt::ISODate);
    o[QStringLiteral("reports")] = r.summary.reports;
    o[QStringLiteral("versions")] = storeSummaryJson(r.summary);
    QJsonObject skipped;
    skipped[QStringLiteral("malformed")] = r.summary.malformed;
    skipped[QStringLiteral("oversized")] = r.fetched.oversized;
    skipped[QStringLiteral("unreadable")] = r.fetched.unreadable;
    o[QStringLiteral("skipped")] = skipped;
    o[QStringLiteral("requests")] = r.fetched.requests;
    // False as soon as the fetch has an error, in which case the counts above cover only part of
    // the range. Skipped reports alone do not change it.
    o[QStringLiteral("complete")] = !r.fetched.error;
    o[QStringLiteral("problem")] = textOrNull(r.problem);
    context.writeDocument(o, code);
}

void printStoreText(CommandContext &context, const StoreRead &r)
{
    Console &console = context.console();
    const QString from = r.from.toString(Qt::ISODate);
    const QString to = r.to.toString(Qt::ISODate);
    // Comes first, so that someone reading the table already knows its sums may be short. As a
    // notice it goes to standard error and stays out of redirected output.
    if (!r.problem.isEmpty())
        console.notice(r.problem);
    if (r.summary.versions.isEmpty()) {
        console.notice(QStringLiteral("No update report in the store from %1 to %2.").arg(from, to));
    } else {
        // The two dates are filled in by one call and the count by the next, which takes the
        // remaining %3.
        console.out(QStringLiteral("Reports from %1 to %2: %3").arg(from, to).arg(r.summary.reports));
        for (const QString &line : storeSummaryTable(r.summary))
            console.out(line);
    }
    // Malformed reports are counted while summarizing, the other two kinds while fetching, so the
    // total needs both sources: 2 malformed, 1 oversized and 0 unreadable make 3.
    const int skipped = r.summary.malformed + r.fetched.oversized + r.fetched.unreadable;
    if (skipped > 0) {
        console.out(QStringLiteral("Skipped %1 report(s): %2 malformed, %3 over 16 KiB, %4 unreadable.")
                        .arg(skipped)
                        .arg(r.summary.malformed)
                        .arg(r.fetched.oversized)
                        .arg(r.fetched.unreadable));
    }
}

int storeHistory(CommandContext &context)
{
    const StoreRead r = readStore(context);
    // A partial read still ends with StoreProblem, even though its table or document is printed.
    const int code = r.fetched.error ? StoreProblem : Ok;
    if (context.options().json)
        printStoreJson(context, r, code);
    else
        printStoreText(context, r);
    return code;
}

int localHistory(CommandContext &context)
{
    const Options &o = context.options();
    // The same file the window's and every other run's records go to.
    const QList<HistoryRecord> records
        = UpdateHistory().newestFirst(o.serial.value_or(QString()), o.limit.value_or(-1));
    // Handled before the empty check, so a history without records still yields a document, with
    // an empty array.
    if (o.json) {
        QJsonArray a;
        for (const HistoryRecord &r : records)
            a.append(historyJson(r));
        QJsonObject doc;
        doc[QStringLiteral("command")] = QStringLiteral("history");
        doc[QStringLiteral("records")] = a;
        context.writeDocument(doc, Ok);
        return Ok;
    }
    // Having no records is not a failure: the notice explains the missing table and the status
    // stays Ok.
    if (records.isEmpty()) {
        context.console().notice(o.serial ? QStringLiteral("No update of %1 is recorded.").arg(*o.serial)
                                          : QStringLiteral("No update is recorded."));
        return Ok;
    }
    for (const QString &line : historyTable(records))
        context.console().out(line);
    return Ok;
}

} // namespace

int historyCommand(CommandContext &context)
{
    return context.options().store ? storeHistory(context) : localHistory(context);
}

} // namespace cli
