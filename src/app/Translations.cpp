/*
 * Picks the directory of the program's catalogs and installs up to two translators, Qt's and the
 * program's, for one locale. A catalog that does not load is skipped, and the other is still
 * tried.
 */
#include "Translations.h"

#include "Diag.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

QString translations::directory()
{
    const QString fromEnvironment = qEnvironmentVariable("CORVELLIAN_TRANSLATIONS_DIR");
    // A variable that is set but empty counts as unset.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QDir program(QCoreApplication::applicationDirPath());
    const QString beside = program.filePath(QStringLiteral("translations"));
    if (QFileInfo(beside).isDir())
        return beside;
    // From /usr/bin this gives /usr/share/corvellian-updater/translations.
    return QDir::cleanPath(program.filePath(QStringLiteral("../share/corvellian-updater/translations")));
}

QStringList translations::install(const QLocale &locale, const QString &dir)
{
    QStringList loaded;
    auto *app = QCoreApplication::instance();
    if (!app)
        return loaded;
    // Qt's own dialogs (the file dialog, message boxes) when their translation is installed.
    auto *qt = new QTranslator(app);
    if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(qt);
        loaded << qt->filePath();
    } else {
        delete qt;
    }
    // Installed after Qt's: Qt asks the newest translator first, so the program's own text wins
    // where both have one.
    auto *own = new QTranslator(app);
    if (own->load(locale, QLatin1String(catalog), QStringLiteral("_"), dir)) {
        QCoreApplication::installTranslator(own);
        loaded << own->filePath();
    } else {
        delete own;
    }
    if (!loaded.isEmpty())
        diag::line(QStringLiteral("Translations loaded: ") + loaded.join(QStringLiteral(", ")));
    return loaded;
}
