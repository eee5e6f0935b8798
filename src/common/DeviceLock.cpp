/*
 * Turns a device key into a file name, opens that file in a private directory and takes a
 * non-blocking exclusive flock on it. The result starts as Failed and becomes Held or Busy only
 * once flock has answered, so each early return reports failure with its note. A Held lock owns
 * the descriptor, and the lock lasts as long as that stays open. The pid in the file is
 * information for other processes; the flock alone decides who owns the device.
 */
#include "DeviceLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr qsizetype maxKeyChars = 64;
// "<pid>\n" and nothing else; more is not ours.
constexpr qsizetype maxPidBytes = 24;

} // namespace

QString DeviceLock::defaultDirectory(const QProcessEnvironment &env)
{
    const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return QDir(runtime).filePath(QStringLiteral("corvellian-updater"));
    // No runtime directory: our own state directory, never the shared temporary one.
    QString state = env.value(QStringLiteral("XDG_STATE_HOME"));
    // A relative path counts as unset, since it would depend on the working directory and two
    // processes could then lock different files.
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir(state).filePath(QStringLiteral("corvellian-updater/locks"));
}

QString DeviceLock::fileNameFor(const QString &key)
{
    QString safe;
    safe.reserve(key.size());
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
            || u == u'.' || u == u'-' || u == u'_';
        safe.append(plain ? c : QChar(u'_'));
    }
    // "port-1-2" passes unchanged and gives "device-port-1-2.lock". "port-1/2" becomes "port-1_2"
    // plus a dash and 16 hex digits of the SHA-256 of the original key, which sets it apart from a
    // key that really is "port-1_2". The digest must come from the key, not from the replaced
    // text.
    if (safe != key || safe.size() > maxKeyChars || safe.isEmpty()) {
        const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
        safe = safe.left(maxKeyChars) + u'-' + QString::fromLatin1(digest.left(16));
    }
    return QStringLiteral("device-") + safe + QStringLiteral(".lock");
}

DeviceLock DeviceLock::tryLock(const QString &key, const QString &directory)
{
    DeviceLock lock;
    const QString name = fileNameFor(key);
    lock.m_path = QDir(directory).filePath(name);
    ownfiles::DirResult dir = ownfiles::ownDirectory(directory);
    lock.m_note = dir.note;
    if (!dir.fd.isValid())
        return lock;
    ownfiles::FileResult file = ownfiles::openOwnFile(dir.fd.get(), name, O_RDWR | O_CREAT);
    if (!file.note.isEmpty())
        lock.m_note = lock.m_note.isEmpty() ? file.note : lock.m_note + QStringLiteral("; ") + file.note;
    if (!file.fd.isValid())
        return lock;
    int r;
    do
        r = ::flock(file.fd.get(), LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    // Only EWOULDBLOCK means that another open description holds the lock; other errors leave the
    // state at Failed.
    if (r != 0) {
        if (errno != EWOULDBLOCK) {
            lock.m_note = QStringLiteral("cannot lock %1: %2").arg(lock.m_path, ownfiles::errorText(errno));
            return lock;
        }
        char buf[maxPidBytes + 1] = {};
        const ssize_t n = ::pread(file.fd.get(), buf, maxPidBytes, 0);
        bool ok = false;
        // "4711\n" gives 4711. An empty file, which a holder leaves between taking the lock and
        // writing its pid, gives 0, as does text that is not a positive number.
        const qint64 pid = n > 0 ? QByteArray(buf, n).trimmed().toLongLong(&ok) : 0;
        lock.m_holderPid = ok && pid > 0 ? pid : 0;
        lock.m_state = State::Busy;
        return lock;
    }
    // Who holds it, for the one who finds it taken; not needed for the lock itself.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(file.fd.get(), 0) == 0)
        (void)!::pwrite(file.fd.get(), pid.constData(), std::size_t(pid.size()), 0);
    // Moving the descriptor into the result keeps the lock past this function; left in the local,
    // it would be closed on return.
    lock.m_fd = std::move(file.fd);
    lock.m_state = State::Held;
    return lock;
}

void DeviceLock::release()
{
    if (m_state != State::Held)
        return;
    // The pid would name a process that no longer holds it.
    (void)!::ftruncate(m_fd.get(), 0);
    // The file is emptied before this close, while the lock is still ours; afterwards the next
    // holder may already have written its own pid there.
    m_fd.reset();
    m_state = State::Released;
}
