#include "Console.h"

#include "USBDeviceViewModel.h"

#include <cstdio>

namespace cli {

namespace {

void write(std::FILE *f, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    std::fflush(f);
}

} // namespace

Console::Console(bool json, bool progress)
    : m_json(json)
    , m_progress(progress)
{
}

void Console::attach(USBDeviceViewModel &model)
{
    detach();
    m_seen = 0;
    m_lines.clear();
    m_subscriptions.push_back(model.messages.sink([this](const QString &all) { onMessages(all); }));
    if (m_progress)
        m_subscriptions.push_back(model.progress.sink([this](const UpdateProgress &p) { onProgress(p); }));
}

void Console::detach()
{
    m_subscriptions.clear();
    clearProgress();
}

void Console::onMessages(const QString &all)
{
    // The log only grows; each appended line ends in a line feed.
    for (;;) {
        const qsizetype end = all.indexOf(QLatin1Char('\n'), m_seen);
        if (end < 0)
            break;
        const QString line = all.mid(m_seen, end - m_seen);
        m_seen = end + 1;
        m_lines.append(line);
        if (!m_json) {
            clearProgress();
            write(stdout, line.toUtf8() + '\n');
        }
    }
}

void Console::onProgress(const UpdateProgress &p)
{
    if (!p.active) {
        clearProgress();
        return;
    }
    const QString text = p.percent >= 0 ? QStringLiteral("%1: %2%").arg(p.step).arg(p.percent)
                                        : p.step + QStringLiteral("...");
    write(stderr, "\r\x1b[K" + text.toUtf8());
    m_progressShown = true;
}

void Console::clearProgress()
{
    if (!m_progressShown)
        return;
    write(stderr, QByteArrayLiteral("\r\x1b[K"));
    m_progressShown = false;
}

void Console::out(const QString &line)
{
    if (m_json)
        return;
    clearProgress();
    write(stdout, line.toUtf8() + '\n');
}

void Console::notice(const QString &line)
{
    m_lastNotice = line;
    clearProgress();
    write(stderr, line.toUtf8() + '\n');
}

void Console::writeDocument(const QByteArray &json)
{
    m_documentWritten = true;
    write(stdout, json.endsWith('\n') ? json : json + '\n');
}

} // namespace cli
