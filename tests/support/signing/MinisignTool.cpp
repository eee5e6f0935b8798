/*
 * Creates key pairs and signs test data by running minisign as a child process, with results
 * handed back through files in one directory. Key making and signing both build an argument list,
 * pass it to one runner and read back what the child wrote. A failed run comes back as an empty
 * value with its text in m_error, which a later success does not clear. The suite's two keys hang
 * off one static pointer, so they must be made before their state is asked for.
 */
#include "MinisignTool.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace corvellian::test {

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

QString MinisignTool::unavailableReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty())
        return QStringLiteral("minisign is not installed (Debian package minisign)");
    return {};
}

MinisignTool::MinisignTool(QString directory)
    : m_directory(std::move(directory))
{
}

bool MinisignTool::run(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    // minisign asks for a password on standard input unless -W: a closed input fails instead of hanging.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits for the killed child to end, so that the QProcess is not destroyed while it still
        // runs.
        process.waitForFinished(5000);
        m_error = QStringLiteral("minisign did not finish");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("minisign %1 failed: %2")
                      .arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

std::optional<MinisignTool::Key> MinisignTool::makeKey(const QString &name)
{
    Key key;
    key.name = name;
    key.publicFile = m_directory + u'/' + name + QStringLiteral(".pub");
    key.secretFile = m_directory + u'/' + name + QStringLiteral(".key");
    if (!run({ QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-W"), QStringLiteral("-p"),
            key.publicFile, QStringLiteral("-s"), key.secretFile }))
        return std::nullopt;
    // Trimming drops the final line feed, which would otherwise split off an empty third element
    // and fail the count of two.
    const QList<QByteArray> lines = readAll(key.publicFile).trimmed().split('\n');
    if (lines.size() != 2) {
        m_error = QStringLiteral("minisign wrote an unexpected public key file");
        return std::nullopt;
    }
    key.publicBase64 = lines[1].trimmed();
    // Takes the text after the last space. Without a space lastIndexOf gives -1, so mid(0) keeps
    // the whole line.
    key.id = QString::fromLatin1(lines[0].mid(lines[0].lastIndexOf(' ') + 1)).trimmed();
    return key;
}

QByteArray MinisignTool::sign(
    const Key &key, const QByteArray &data, const QByteArray &trustedComment, bool legacy)
{
    // The counter gives each call on one tool its own names, the first being signed-1.bin and
    // signed-1.bin.minisig, so an earlier signature is not read back for later data.
    const QString file = m_directory + QStringLiteral("/signed-%1.bin").arg(++m_signed);
    const QString signature = file + QStringLiteral(".minisig");
    if (!writeAll(file, data)) {
        m_error = QStringLiteral("cannot write ") + file;
        return {};
    }
    QStringList arguments { QStringLiteral("-S"), QStringLiteral("-s"), key.secretFile, QStringLiteral("-m"),
        file, QStringLiteral("-x"), signature, QStringLiteral("-t"), QString::fromUtf8(trustedComment) };
    if (legacy)
        arguments.append(QStringLiteral("-l"));
    if (!run(arguments))
        return {};
    QFile::remove(file);
    return readAll(signature);
}

SuiteKeys *SuiteKeys::current = nullptr;

void SuiteKeys::make()
{
    if (!MinisignTool::unavailableReason().isEmpty())
        return;
    current = new SuiteKeys;
    current->trusted = current->tool.makeKey(QStringLiteral("trusted"));
    current->stranger = current->tool.makeKey(QStringLiteral("stranger"));
}

void SuiteKeys::drop()
{
    // Deleting null does nothing, so this also works after make returned early. The QTemporaryDir
    // member removes the key files.
    delete current;
    current = nullptr;
}

QString SuiteKeys::problem()
{
    if (const QString why = MinisignTool::unavailableReason(); !why.isEmpty())
        return why;
    // If only the trusted key failed, its error is still the one reported, since making the
    // stranger key successfully leaves m_error alone.
    if (!current || !current->trusted || !current->stranger)
        return current ? current->tool.errorString() : QStringLiteral("the suite's keys were not made");
    return {};
}

} // namespace corvellian::test
