#pragma once

#include "DeviceKinds.h"

#include <QString>
#include <memory>

// One firmware image of the catalog. Copies share one entry: the listing's result and the view
// model's list, latest and selected versions all see a change made through any of them. There is
// deliberately no operator== (entries have no equality of their own); compare with sameEntry().
class aws_object {
public:
    struct Fields {
        bool loaded = false;
        DeviceTypes type = DeviceTypes::None;
        QString version;
        QString filename;
        QString releaseType;
    };

    // A fresh entry: stands for no image.
    aws_object();

    Fields *operator->() const { return m_fields.get(); }
    Fields &operator*() const { return *m_fields; }

    bool sameEntry(const aws_object &other) const { return m_fields == other.m_fields; }
    // Whether the version has a number to compare (see hasVersion() in Versions.h). An entry
    // without one (no version metadata, "beta") is never the newest release nor a match.
    bool hasVersion() const;

private:
    std::shared_ptr<Fields> m_fields;
};
