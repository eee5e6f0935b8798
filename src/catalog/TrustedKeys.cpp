/*
 * Gathers minisign public keys from a directory of .pub files and from setting strings into one
 * list without duplicates, then answers lookups by key id. load() takes the files first, in name
 * order, and the settings after them, which fixes the order ids() reports. A source that gives no
 * key costs a diagnostic line, and loading goes on with the next.
 */
#include "TrustedKeys.h"

#include "Diag.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

std::optional<minisign::PublicKey> readKeyFile(const QFileInfo &info, QString *why)
{
    // A FIFO or a device would block or never end: only a plain file is a key file.
    if (!info.isFile() || info.isSymLink()) {
        *why = QStringLiteral("not a regular file");
        return std::nullopt;
    }
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return std::nullopt;
    }
    // Asks for one byte past the limit, so an oversized file gives a text longer than
    // maxPublicKeyBytes instead of one cut to a permitted length.
    const QByteArray text = file.read(minisign::maxPublicKeyBytes + 1);
    return minisign::parsePublicKeyFile(text, why);
}

} // namespace

TrustedKeys TrustedKeys::load(const QString &directory, const QStringList &settingKeys)
{
    TrustedKeys keys;
    if (!directory.isEmpty()) {
        // QDir::System lists FIFOs and devices too, so readKeyFile reports them instead of their
        // being skipped silently. Sorting by name makes the cut at maxKeyFiles repeatable.
        const QFileInfoList files = QDir(directory).entryInfoList(
            { QStringLiteral("*.pub") }, QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
        if (files.size() > maxKeyFiles)
            diag::line(QStringLiteral("Trusted keys: only the first %1 of %2 key files in %3 are read")
                           .arg(maxKeyFiles)
                           .arg(files.size())
                           .arg(QDir::toNativeSeparators(directory)));
        for (const QFileInfo &info : files.mid(0, maxKeyFiles)) {
            QString why;
            if (const auto key = readKeyFile(info, &why))
                keys.add(*key);
            else
                diag::line(QStringLiteral("Trusted key file %1 not used: %2")
                               .arg(QDir::toNativeSeparators(info.absoluteFilePath()), why));
        }
    }
    for (const QString &text : settingKeys) {
        if (text.trimmed().isEmpty())
            continue;
        QString why;
        if (const auto key = minisign::parsePublicKey(text.trimmed().toLatin1().left(1024), &why))
            keys.add(*key);
        else
            diag::line(QStringLiteral("Setting store/trustedKeys: a key not used: ") + why);
    }
    return keys;
}

void TrustedKeys::add(const minisign::PublicKey &key)
{
    // Id and key bytes must both match: different keys sharing an id are both kept, and withId()
    // returns both.
    for (const minisign::PublicKey &known : m_keys) {
        if (known.id == key.id && known.key == key.key)
            return;
    }
    m_keys.append(key);
}

QList<minisign::PublicKey> TrustedKeys::withId(const minisign::KeyId &id) const
{
    QList<minisign::PublicKey> out;
    for (const minisign::PublicKey &key : m_keys) {
        if (key.id == id)
            out.append(key);
    }
    return out;
}

QStringList TrustedKeys::ids() const
{
    QStringList out;
    for (const minisign::PublicKey &key : m_keys)
        out.append(minisign::keyIdText(key.id));
    return out;
}
