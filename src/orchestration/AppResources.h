#pragma once

#include <QString>

// Named resources shipped with the application (the flashing tool, the logo).
class AppResources {
public:
    virtual ~AppResources() = default;
    // Full path of the resource, or empty when it is not there.
    virtual QString pathForResource(const QString &name) const = 0;
};
