#pragma once

// credential_process, as the AWS tools run it: a command named in the AWS profile that prints
// JSON credentials ({"Version": 1, "AccessKeyId", "SecretAccessKey", "SessionToken",
// "Expiration"}). Run here rather than by the CRT's provider, which blocks without bound, drops
// the session token and frees its caller's state twice when the command fails.

#include "ObjectStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

struct ProcessCredentials {
    QByteArray accessKeyId;
    QByteArray secretAccessKey;
    QByteArray sessionToken; // empty when none
    std::optional<QDateTime> expiration; // none: they do not expire
};

struct CredentialProcessResult {
    std::optional<ProcessCredentials> credentials;
    // When there are none: Credentials* detail and what went wrong, for the diagnostic line.
    // Never holds what the command printed on standard output.
    StoreErrorDetail problem = StoreErrorDetail::None;
    QString description;
};

// The credential_process of `profile` in the AWS config file (AWS_CONFIG_FILE, ~/.aws/config),
// overridden by the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, ~/.aws/credentials);
// empty when neither names one.
QString credentialProcessCommand(const QString &profile);

// Runs `command` through /bin/sh in a process group of its own and reads its output. At
// `deadline` the whole group is killed and the run counts as failed.
CredentialProcessResult runCredentialProcess(
    const QString &command, std::chrono::steady_clock::time_point deadline);

// The credentials in what the command printed, checked against `now`.
CredentialProcessResult parseCredentialProcessOutput(const QByteArray &output, const QDateTime &now);
