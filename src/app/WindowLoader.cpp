#include "WindowLoader.h"

#include "WindowEntry.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <cstdio>
#include <dlfcn.h>

namespace windowloader {

namespace {

// Beside the program (a build tree), then in the resources directory's modules/ of an
// installation. Never from the environment: this is code the program runs.
QStringList candidates()
{
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (exe.isEmpty())
        return {};
    const QString dir = QFileInfo(exe).absolutePath();
    const QString name = QString::fromLatin1(kWindowModule);
    return { QDir(dir).filePath(name),
        QDir::cleanPath(dir + QStringLiteral("/" CORVELLIAN_RESOURCES_FROM_BINDIR "/modules/") + name) };
}

} // namespace

int run(int argc, char **argv, const char *version)
{
    QString tried;
    for (const QString &path : candidates()) {
        if (!QFileInfo(path).isFile())
            continue;
        void *module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            tried = QString::fromLocal8Bit(::dlerror());
            continue;
        }
        auto entry = reinterpret_cast<WindowMain>(::dlsym(module, kWindowEntry));
        if (!entry) {
            tried = QString::fromLocal8Bit(::dlerror());
            continue;
        }
        // Never unloaded: its threads and statics live until the process ends.
        return entry(argc, argv, version);
    }
    std::fprintf(stderr,
        "corvellian-updater: the window cannot be opened: %s is missing or broken%s%s. Reinstall "
        "Corvellian Updater; the command line (corvellian-updater --help) still works.\n",
        kWindowModule, tried.isEmpty() ? "" : ": ", qPrintable(tried));
    return 1;
}

} // namespace windowloader
