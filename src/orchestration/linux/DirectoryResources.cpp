#include "DirectoryResources.h"

#include <QDir>
#include <QFileInfo>

DirectoryResources::DirectoryResources(QString directory)
    : m_directory(std::move(directory))
{
}

DirectoryResources DirectoryResources::forThisExecutable()
{
    const QByteArray overridden = qgetenv("CORVELLIAN_RESOURCES_DIR");
    if (!overridden.isEmpty())
        return DirectoryResources(QString::fromLocal8Bit(overridden));
    // /proc/self/exe works before (and without) a QCoreApplication.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QDir bin = QFileInfo(exe).absoluteDir();
    return DirectoryResources(
        QDir::cleanPath(bin.absoluteFilePath(QStringLiteral(CORVELLIAN_RESOURCES_FROM_BINDIR))));
}

QString DirectoryResources::pathForResource(const QString &name) const
{
    // A name is one path component: nothing outside the directory can be named.
    if (m_directory.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/'))
        || name == QLatin1String("..") || name == QLatin1String("."))
        return {};
    const QFileInfo info(QDir(m_directory).absoluteFilePath(name));
    return info.exists() && info.isFile() ? info.absoluteFilePath() : QString();
}
