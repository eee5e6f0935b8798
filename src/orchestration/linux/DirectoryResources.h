#pragma once

#include "AppResources.h"

// Where an installed app keeps its resources, relative to its executable.
enum class ResourceLayout {
    Linux, // lib/corvellian-updater beside bin/, under any prefix
    MacBundle, // Contents/Resources of the .app, the executable being in Contents/MacOS
    Windows, // the executable's own directory
};

// The layout of the platform this was built for.
ResourceLayout thisPlatformLayout();
// The resources directory of an executable in `executableDir`; empty when that is unknown (empty).
QString resourceDirectoryFor(ResourceLayout layout, const QString &executableDir);

// Resources in one directory: the platform's usual place relative to the running executable (so
// any prefix or install location works), or the directory named by CORVELLIAN_RESOURCES_DIR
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
