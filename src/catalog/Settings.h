#pragma once

#include <QProcessEnvironment>
#include <QString>

// The application's settings, read once by whoever needs them: an INI file in the user's config
// directory, then the environment on top. Holds credentials: there is deliberately no way to
// print it. The same file carries the developer-mode password's hash (read by the ui).
//
// File (default ~/.config/corvellian-updater/corvellian-updater.conf, or $CORVELLIAN_CONFIG):
//   [store]  bucket, region, accessKeyId, secretAccessKey, endpoint, caFile,
//            connectTimeoutMs, stallTimeoutMs
//   [General] devModePasswordHash (read by the developer-mode panel)
// Environment: CORVELLIAN_BUCKET, CORVELLIAN_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// CORVELLIAN_S3_ENDPOINT, CORVELLIAN_CA_FILE. Details: docs/configuration.md.
struct Settings {
    QString bucket = QStringLiteral("corvellian");
    QString region = QStringLiteral("eu-west-2");
    QString accessKeyId;
    QString secretAccessKey;
    // Empty: the region's AWS endpoint, virtual-hosted. Else e.g. "http://127.0.0.1:4568",
    // addressed path-style, as S3-compatible stores expect.
    QString endpoint;
    QString caFile; // empty: the system trust store
    int connectTimeoutMs = 10000;
    int stallTimeoutMs = 30000; // no byte for this long ends a request

    static QString defaultConfigFile(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // Missing file or keys keep the defaults. Writes one diagnostic line when the file holds
    // credentials and group or others may read it.
    static Settings read(const QString &configFile = defaultConfigFile(),
                         const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    bool hasCredentials() const { return !accessKeyId.isEmpty() && !secretAccessKey.isEmpty(); }
};
