#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The application's settings, read once by whoever needs them: an INI file in the user's config
// directory, then the environment on top. Holds credentials: there is deliberately no way to
// print it. The same file carries the developer-mode password's hash (read by the ui).
//
// File (default ~/.config/corvellian-updater/corvellian-updater.conf, or $CORVELLIAN_CONFIG):
//   [store]  bucket, region, accessKeyId, secretAccessKey, endpoint, caFile,
//            connectTimeoutMs, stallTimeoutMs, requestTimeoutMs, downloadTimeoutMs,
//            maxListingBytes, maxImageBytes, maxRequestsInFlight,
//            standardCredentials, metadataCache (false: cacheDirectory stays empty),
//            trustedKeys (minisign public keys, base64, comma-separated)
//   [General] devModePasswordHash (read by the developer-mode panel)
// Environment, over the file: CORVELLIAN_BUCKET, CORVELLIAN_REGION, CORVELLIAN_S3_ENDPOINT,
// CORVELLIAN_CA_FILE. AWS_ACCESS_KEY_ID and the other AWS variables are not read here: the store
// client looks at them only when the file has no credentials and standardCredentials is on.
// Details: docs/configuration.md.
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
    int requestTimeoutMs = 60000; // a whole listing page or HEAD, however lively
    int downloadTimeoutMs = 300000; // a whole GetObject
    qint64 maxListingBytes = qint64(16) << 20; // one listing page's body
    qint64 maxImageBytes = qint64(64) << 20; // one image's body
    // A listing's HeadObject requests at once: each costs a connection, not a thread, so a
    // 200-object catalog needs two rounds.
    int maxRequestsInFlight = 100;
    // Without credentials here, look for them where the AWS tools do (environment with
    // AWS_SESSION_TOKEN, AWS_PROFILE and ~/.aws/credentials + config, credential_process).
    // read() turns it on; settings made in code sign only with what they hold.
    bool standardCredentials = false;
    // Where objects' metadata is kept between checks; empty: nowhere. read() gives
    // $XDG_CACHE_HOME/corvellian-updater.
    QString cacheDirectory;
    // minisign public keys (the base64 line of a .pub file) trusted besides those shipped, so a
    // new key can be trusted before the app that ships it is out. At most maxTrustedKeys.
    QStringList trustedKeys;
    static constexpr int maxTrustedKeys = 16;
    // Where the shipped keys are (<resources dir>/keys); the composition root sets it, read()
    // leaves it empty.
    QString keysDirectory;

    // The range each number is held to; out-of-range values are clamped into it.
    struct Range {
        qint64 min;
        qint64 max;
    };
    static constexpr Range connectTimeoutRange { 100, 120000 };
    static constexpr Range stallTimeoutRange { 100, 600000 };
    static constexpr Range requestTimeoutRange { 1000, 3600000 };
    static constexpr Range downloadTimeoutRange { 1000, 6 * 3600000 };
    static constexpr Range maxListingBytesRange { qint64(64) << 10, qint64(256) << 20 };
    static constexpr Range maxImageBytesRange { qint64(1) << 20, qint64(1) << 30 };
    static constexpr Range maxRequestsInFlightRange { 1, 128 };

    static QString defaultConfigFile(
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // Missing file or keys keep the defaults; numbers are clamped into their ranges, with one
    // diagnostic line each. Writes one diagnostic line when the file holds credentials and group
    // or others may read it.
    static Settings read(const QString &configFile = defaultConfigFile(),
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // These settings with every number inside its range (settings made in code are not clamped
    // until a client is made from them).
    Settings clamped() const;

    // Empty when a store client can be made from these settings, else what is wrong in plain
    // words for the user, e.g. "the store endpoint in the settings is not a valid http(s) URL".
    // Never holds a credential or the endpoint itself.
    QString problem() const;

    bool hasCredentials() const { return !accessKeyId.isEmpty() && !secretAccessKey.isEmpty(); }
};
