/*
 * Carries each diagnostic line through one fixed path: secrets are replaced, then the line goes to
 * the in-memory record, to the sink or standard output, and to the file if one is in use. One
 * mutex guards the sink, secrets, record and file together. The functions ending in Locked expect
 * the caller to hold it and must not call the public ones, because the mutex is not recursive.
 * Notices about the file or the secrets skip the file step, so a failing file cannot cause another
 * write to itself.
 */
#include "Diag.h"

#include "DiagFile.h"

#include <QByteArray>
#include <QDateTime>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

namespace diag {

namespace {

// A token is a few hundred characters; far more than that is not a secret we were given.
constexpr qsizetype maxSecretChars = 16 * 1024;
constexpr std::size_t maxSecrets = 256;

struct State {
    Sink sink;
    // Longest first, so a secret that contains another is replaced whole.
    std::vector<QString> secrets;
    bool secretsFullReported = false;
    std::deque<QString> recent;
    qsizetype recentChars = 0;
    std::unique_ptr<RotatingFile> file;
};

State &state()
{
    // Never destroyed: detached worker threads may still write a line while the process exits.
    static State *s = new State;
    return *s;
}

QString scrubLocked(const QString &text)
{
    QString out = text;
    for (const QString &secret : state().secrets)
        if (out.contains(secret))
            out.replace(secret, redacted);
    return out;
}

// The bound counts characters, not bytes; a cut line keeps 65536 of them plus the 6 of the marker.
QString kept(const QString &text)
{
    if (text.size() <= keptLineLimit)
        return text;
    return text.left(keptLineLimit) + QLatin1String(" [cut]");
}

void rememberLocked(const QString &text)
{
    State &s = state();
    s.recent.push_back(kept(text));
    s.recentChars += s.recent.back().size();
    while (!s.recent.empty()
        && (qsizetype(s.recent.size()) > recentLineLimit || s.recentChars > recentCharLimit)) {
        // The size must be subtracted before the pop destroys the string. With lines of 65542
        // characters, 31 fit in the 2097152 allowed, and the 32nd pushes out the oldest.
        s.recentChars -= s.recent.front().size();
        s.recent.pop_front();
    }
}

void printLocked(const QString &text)
{
    if (auto &sink = state().sink) {
        sink(text);
        return;
    }
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// A line of our own (about the file or the secrets): everywhere but the file.
void reportLocked(const QString &text)
{
    const QString clean = scrubLocked(text);
    rememberLocked(clean);
    printLocked(clean);
}

void addSecretLocked(const QString &value)
{
    State &s = state();
    if (value.isEmpty() || std::find(s.secrets.begin(), s.secrets.end(), value) != s.secrets.end())
        return;
    if (s.secrets.size() >= maxSecrets) {
        // Still scrubbed by whatever was registered before; say so once.
        if (!std::exchange(s.secretsFullReported, true))
            reportLocked(
                QStringLiteral("Diagnostics: too many secrets registered; later ones are not redacted"));
        return;
    }
    // Finds the first shorter secret and inserts before it, which keeps the list sorted: with
    // lengths 40, 20 and 10, a new 20 goes just before the 10.
    const auto at = std::find_if(s.secrets.begin(), s.secrets.end(),
        [&](const QString &other) { return other.size() < value.size(); });
    s.secrets.insert(at, value);
}

void writeFileLocked(const QString &text)
{
    State &s = state();
    if (!s.file)
        return;
    const QByteArray bytes = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' '
        + kept(text).toUtf8() + '\n';
    if (s.file->append(bytes)) {
        // A rotation found something in the way of the new file.
        if (const QString note = s.file->takeNote(); !note.isEmpty())
            reportLocked(QStringLiteral("Diagnostics file %1: %2").arg(s.file->path(), note));
        return;
    }
    // Path and reason are copied out first, because the reset destroys the object that holds them.
    // With the file gone, later lines return early above, so the failure is reported once.
    const QString path = s.file->path();
    const QString why = s.file->errorString();
    s.file.reset();
    reportLocked(QStringLiteral("Diagnostics file %1 disabled: %2").arg(path, why));
}

} // namespace

std::mutex &detail::mutex()
{
    static std::mutex m;
    return m;
}

void line(const QString &text)
{
    std::lock_guard lock(detail::mutex());
    const QString clean = scrubLocked(text);
    rememberLocked(clean);
    printLocked(clean);
    writeFileLocked(clean);
}

Sink setSink(Sink sink)
{
    std::lock_guard lock(detail::mutex());
    // Handing back the old sink lets a caller such as Capture put it back afterwards.
    return std::exchange(state().sink, std::move(sink));
}

void registerSecret(const QString &value)
{
    if (value.isEmpty())
        return;
    const QString bounded = value.left(maxSecretChars);
    std::lock_guard lock(detail::mutex());
    // A value that percent-encoding leaves unchanged is dropped as a duplicate on the second call.
    addSecretLocked(bounded);
    // As it travels in a query string or a signed URL.
    addSecretLocked(QString::fromLatin1(QUrl::toPercentEncoding(bounded)));
}

QString scrub(const QString &text)
{
    std::lock_guard lock(detail::mutex());
    return scrubLocked(text);
}

QStringList recentLines()
{
    std::lock_guard lock(detail::mutex());
    const State &s = state();
    // Copied under the lock, so the caller can go through the list while other threads keep
    // writing.
    return QStringList(s.recent.begin(), s.recent.end());
}

bool startFile(const FileOptions &options)
{
    // The file is opened before the lock is taken, so slow disk work does not hold up threads that
    // are writing lines. Nothing else can reach the object yet.
    auto file = std::make_unique<RotatingFile>(options);
    const bool ok = file->open();
    std::lock_guard lock(detail::mutex());
    State &s = state();
    if (!ok) {
        // A failed start also ends the use of an earlier file.
        s.file.reset();
        reportLocked(
            QStringLiteral("Diagnostics file %1 not used: %2").arg(file->path(), file->errorString()));
        return false;
    }
    if (const QString note = file->takeNote(); !note.isEmpty())
        reportLocked(QStringLiteral("Diagnostics file %1: %2").arg(file->path(), note));
    // Replacing the pointer destroys the previous RotatingFile, whose destructor closes it.
    s.file = std::move(file);
    return true;
}

void stopFile()
{
    std::lock_guard lock(detail::mutex());
    state().file.reset();
}

QString filePath()
{
    std::lock_guard lock(detail::mutex());
    const State &s = state();
    return s.file ? s.file->path() : QString();
}

} // namespace diag
