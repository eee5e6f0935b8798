#pragma once

// The public keys whose signatures let an image be flashed: minisign .pub files shipped in the
// resources' keys/ directory, and those the settings name (store/trustedKeys), so that a new key
// can be trusted beside the old one while releases move over to it. Immutable once loaded, so any
// thread may read it.

#include "Minisign.h"

#include <QList>
#include <QString>
#include <QStringList>

class TrustedKeys {
public:
    // More .pub files than this in the directory are not read (one diagnostic line).
    static constexpr int maxKeyFiles = 64;

    TrustedKeys() = default;

    // Every `*.pub` in `directory` (regular files only, each at most 4 KiB) and every base64 key
    // in `settingKeys`. A key that cannot be read is left out with one diagnostic line; a key
    // given twice counts once. Missing directory: no keys from it, silently.
    static TrustedKeys load(const QString &directory, const QStringList &settingKeys);

    void add(const minisign::PublicKey &key);
    bool isEmpty() const { return m_keys.isEmpty(); }
    qsizetype size() const { return m_keys.size(); }
    // The keys with this id: one, or none (two only if someone made a key with another's id).
    QList<minisign::PublicKey> withId(const minisign::KeyId &id) const;
    // The ids as minisign prints them, in the order loaded.
    QStringList ids() const;

private:
    QList<minisign::PublicKey> m_keys;
};
