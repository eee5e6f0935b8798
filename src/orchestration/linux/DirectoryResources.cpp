#include "DirectoryResources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

DirectoryResources::DirectoryResources(QString directory)
    : m_directory(std::move(directory))
{
}

ResourceLayout thisPlatformLayout()
{
#if defined(Q_OS_MACOS)
    return ResourceLayout::MacBundle;
#elif defined(Q_OS_WIN)
    return ResourceLayout::Windows;
#else
    return ResourceLayout::Linux;
#endif
}

QString resourceDirectoryFor(ResourceLayout layout, const QString &executableDir)
{
    if (executableDir.isEmpty())
        return {};
    // Text only: the path may be another platform's ("C:/..."), which this one would not
    // recognise as absolute.
    const auto below = [&](QLatin1StringView relative) {
        return QDir::cleanPath(executableDir + QLatin1Char('/') + relative);
    };
    switch (layout) {
    case ResourceLayout::Linux:
        return below(QLatin1StringView(CORVELLIAN_RESOURCES_FROM_BINDIR));
    case ResourceLayout::MacBundle:
        return below(QLatin1StringView("../Resources"));
    case ResourceLayout::Windows:
        return QDir::cleanPath(executableDir);
    }
    return {};
}

DirectoryResources DirectoryResources::forThisExecutable()
{
    const QByteArray overridden = qgetenv("CORVELLIAN_RESOURCES_DIR");
    if (!overridden.isEmpty())
        return DirectoryResources(QString::fromLocal8Bit(overridden));
    // /proc/self/exe works before (and without) a QCoreApplication; where there is no /proc,
    // Qt asks the system (which needs the application object).
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    QString dir = exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
    if (dir.isEmpty() && QCoreApplication::instance())
        dir = QCoreApplication::applicationDirPath();
    return DirectoryResources(resourceDirectoryFor(thisPlatformLayout(), dir));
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
