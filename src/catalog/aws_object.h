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
        // The id of the trusted key whose signature vouches for this entry, as minisign prints it;
        // empty when none does (or no key is installed). Such an entry's version, device and
        // release type are those its signature's trusted comment gives.
        QString signedBy;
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
