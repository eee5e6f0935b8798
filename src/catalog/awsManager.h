#pragma once

// The updater's one link to the firmware store. Created once by the view model on the main
// thread: creation only reads the settings and checks them (no network, no CRT start-up).
// listFirmware and downloadFirmware block their calling worker thread until done; they may run
// concurrently with each other. Neither touches the UI or the message log: the listing writes
// its diagnostics ("Release Type: ...", "Error: ...") to standard output only.

#include "ObjectStore.h"
#include "Settings.h"
#include "aws_object.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The outcome of downloadFirmware: a location, no location (no client, empty answer), or an error.
struct FirmwareDownload {
    std::optional<QString> location; // a complete, verified local copy; the caller deletes it
    std::optional<StoreError> error; // the download failed with this error

    bool failed() const { return error.has_value(); }
};

class awsManager {
public:
    // Settings from the config file and the environment (Settings::read).
    awsManager();
    explicit awsManager(const Settings &settings);
    // With a given client; nullptr stands for a client whose creation failed.
    awsManager(const Settings &settings, std::shared_ptr<ObjectStore> client);

    bool connected() const { return m_connected; }
    const std::shared_ptr<ObjectStore> &client() const { return m_client; }
    const QString &bucket_name() const { return m_bucket_name; }
    const QString &region() const { return m_region; }

    // The catalog entries for `type`, newest version first (equal versions in key order). Never
    // fails: a store error ends the listing with one "Error: " line and the entries admitted
    // before it. None sends no request. Every listing page is read before objects are examined.
    QList<aws_object> listFirmware(DeviceTypes type) const;

    // Fetches the object `key` into the private download directory as a file named `key`,
    // replacing one of that name. The body is checked against Content-Length and, for a plain
    // MD5 ETag, its MD5 before anything is written. A key that would leave the directory fails
    // without a request.
    FirmwareDownload downloadFirmware(const QString &key) const;

    // Tests: where downloads go instead of the private directory under the temporary directory.
    void setDownloadDirectory(const QString &dir) { m_downloadDirectory = dir; }

    // Listings longer than this many 1000-key pages stop there (with a diagnostic line).
    static constexpr int maxListingPages = 200;

private:
    bool m_connected = false;
    std::shared_ptr<ObjectStore> m_client;
    QString m_bucket_name;
    QString m_region;
    QString m_downloadDirectory;
};
