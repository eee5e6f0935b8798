#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

// The program's translations (corvellian-updater_<lang>.qm) and Qt's own, for the user's locale.
namespace translations {

inline constexpr auto catalog = "corvellian-updater";

// CORVELLIAN_TRANSLATIONS_DIR when set; else "translations" beside the program (a build tree);
// else share/corvellian-updater/translations of the installation prefix.
QString directory();

// Installs translators on the application for `locale`; returns the files loaded. English
// needs none: the texts in the code are the English ones.
QStringList install(const QLocale &locale = QLocale(), const QString &dir = directory());

} // namespace translations
