#pragma once

#include "AppResources.h"

// Resources in one directory: lib/corvellian-updater beside the installed bin/ (found from the
// running executable, so any prefix works), or the directory named by CORVELLIAN_RESOURCES_DIR
// (development and tests).
class DirectoryResources final : public AppResources {
public:
    explicit DirectoryResources(QString directory);
    static DirectoryResources forThisExecutable();

    QString directory() const { return m_directory; }
    QString pathForResource(const QString &name) const override;

private:
    QString m_directory;
};
