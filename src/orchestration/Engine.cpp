#include "Engine.h"

#include "DeviceLock.h"
#include "Diag.h"
#include "Settings.h"
#include "awsManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>

namespace {

// Checks and runs of several devices go side by side; a run holds its worker while it waits.
constexpr int kWorkers = 16;

} // namespace

Engine::Engine(Environment env)
    : m_aws(std::move(env.aws))
    , m_resources(std::move(env.resources))
    , m_runner(std::move(env.runner))
    , m_tools(std::move(env.tools))
    , m_toolBounds(env.toolBounds)
    , m_flashBound(env.flashBound)
    , m_verifyBound(env.verifyBound)
    , m_identityBound(env.identityBound)
    , m_recovery(env.stateDir)
    , m_history(env.stateDir, env.historyBound)
    , m_station(
          env.station.isEmpty() ? UpdateHistory::stationName(Settings::defaultConfigFile()) : env.station)
    , m_lockDir(env.lockDir.isEmpty() ? DeviceLock::defaultDirectory() : env.lockDir)
    , m_imageDir(env.imageDir)
    , m_reportBound(env.reportBound)
    , m_sendReportsOnRecord(env.sendReportsOnRecord)
    , m_pool(kWorkers)
{
    Q_ASSERT(m_aws && m_resources && m_runner);
    m_nrfutilPath = m_resources->pathForResource(QStringLiteral("nrfutil"));
    if (m_nrfutilPath.isEmpty())
        diag::line("nrfutil binary not found in the app bundle");
    if (env.reportUpload.value_or(ReportUploader::enabledIn(Settings::defaultConfigFile())))
        m_reports = std::make_unique<ReportUploader>(
            m_aws->client(), m_aws->bucket_name(), ReportQueue(env.stateDir));
    // What an earlier start could not send goes now (the command line sends once, at its end).
    if (m_reports && m_sendReportsOnRecord)
        m_records.start([this] { m_reports->flush(m_stopReports.get_token(), m_reportBound); });
}

Engine::~Engine()
{
    shutDown(std::chrono::milliseconds::max());
}

std::unique_ptr<ToolChecks> Engine::makeToolChecks(ToolChecks::Append append) const
{
    auto checks = std::make_unique<ToolChecks>(*m_runner, std::move(append), m_tools, m_toolBounds);
    checks->setNrfutilPath(m_nrfutilPath);
    return checks;
}

void Engine::warmUpStore()
{
    if (m_warmUpStarted.exchange(true))
        return;
    m_pool.start([aws = m_aws] { aws->warmUp(); });
}

void Engine::recordRunEnd(
    const RunOutcome &outcome, qint64 durationMs, std::function<void(const StoreError &)> reportRefused)
{
    const HistoryRecord record = historyRecord(outcome, QDateTime::currentDateTimeUtc(), durationMs,
        QCoreApplication::applicationVersion(), m_station);
    const auto keep = [this, record, refused = std::move(reportRefused)] {
        m_history.append(record);
        if (!m_reports)
            return;
        m_reports->add(record);
        if (!m_sendReportsOnRecord)
            return;
        // Never part of the run's outcome: a report that does not go waits for the next flush.
        const FlushResult sent = m_reports->flush(m_stopReports.get_token(), m_reportBound);
        if (sent.error && refused)
            m_lifetime.toMain([refused, error = *sent.error] { refused(error); });
    };
    // Written here when the writer is already gone (the app is quitting).
    if (!m_records.start(keep)) {
        m_history.append(record);
        if (m_reports)
            m_reports->add(record);
    }
}

FlushResult Engine::sendReports(std::chrono::milliseconds bound)
{
    if (!m_reports)
        return {};
    return m_reports->flush(m_stopReports.get_token(), bound);
}

int Engine::reportsQueued() const
{
    return m_reports ? static_cast<int>(m_reports->queue().pending().size()) : 0;
}

bool Engine::shutDown(std::chrono::milliseconds bound)
{
    m_stopReports.request_stop();
    // A listing on a silent store would hold its worker until its own bound: ended now, so the
    // workers can be joined.
    if (m_aws)
        m_aws->cancelRequests();
    const QDeadlineTimer deadline = bound == std::chrono::milliseconds::max()
        ? QDeadlineTimer(QDeadlineTimer::Forever)
        : QDeadlineTimer(bound);
    const bool workers = m_pool.shutDown(bound);
    // The records go last: a run that was cancelled above hands its end in as it unwinds.
    const auto left = deadline.isForever() ? bound : std::chrono::milliseconds(deadline.remainingTime());
    return m_records.shutDown(left) && workers;
}
