#pragma once

// The updater's one link to the firmware store. Created once by the view model on the main
// thread: creation only reads the settings and checks them (no network, no CRT start-up).
// listFirmware and downloadFirmware block their calling worker thread until done; they may run
// concurrently with each other. Neither touches the UI or the message log: the listing writes
// its diagnostics ("Release Type: ...", "Error: ...") to standard output only.

#include "ImageSignature.h"
#include "ObjectStore.h"
#include "Settings.h"
#include "Threads.h"
#include "TrustedKeys.h"
#include "aws_object.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct FileError;

// Why an image may not be flashed although it may have arrived whole: its signature.
struct SignatureRefusal {
    SignatureProblem problem = SignatureProblem::None;
    QString detail; // for the diagnostic line
    std::optional<StoreError> storeError; // Unreadable: what the store said
};

// The outcome of downloadFirmware: a location, no location (no client, empty answer), an error,
// or a refusal of the image's signature.
struct FirmwareDownload {
    // A complete, verified local copy in a directory of its own; the caller hands it to
    // discardDownload when done with it.
    std::optional<QString> location;
    QString etag; // the store's for the object downloaded, quotes included; empty when it sent none
    QString sha256; // of the bytes downloaded, hex, taken as they arrived
    QString signedBy; // the trusted key whose signature holds for the image; empty without keys
    // The body matched a checksum (or plain ETag MD5) of the store. False with a location: the
    // store gave none that applies (a multipart ETag and no checksum), so only the length held.
    bool contentChecked = false;
    std::optional<StoreError> error; // the download failed with this error
    std::optional<SignatureRefusal> refused; // with trusted keys: the image must not be flashed

    bool failed() const { return error.has_value(); }
};

// Whether a listing saw everything the store holds for the type. An incomplete list must not be
// taken as proof that nothing newer exists.
struct ListingOutcome {
    bool complete = true;
    StoreError error; // why it is incomplete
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
    // Any thread, as the process shuts down: every store request under way ends at once, and no
    // later one is answered (ObjectStore::cancelAll).
    void cancelRequests() const
    {
        if (m_client)
            m_client->cancelAll();
    }
    const QString &bucket_name() const { return m_bucket_name; }
    const QString &region() const { return m_region; }
    // The largest image the settings let a download be (store/maxImageBytes, clamped).
    qint64 maxImageBytes() const { return m_maxImageBytes; }

    // Empty when the settings made a client; else what is wrong with them, in plain words for
    // the user. Never holds a credential.
    QString configurationProblem() const { return m_configurationProblem; }

    // The keys an image's signature must be made with: when there is one, no image is handed out
    // without a signature by one of them, and a check takes a signed image's metadata from its
    // signature (see listFirmware). Loaded once from Settings::keysDirectory and trustedKeys.
    const TrustedKeys &trustedKeys() const { return *m_trustedKeys; }
    bool checksSignatures() const { return !m_trustedKeys->isEmpty(); }
    // One diagnostic line: which keys are trusted, or that images are not signature-checked. The
    // composition root says it once per process.
    void saySigning() const;

    // Sets the store client up (CRT runtime, TLS context, connection pool, credentials), so the
    // first check does not wait for it. Blocks: run it on a worker once the window is up (the
    // view model's warmUpStore). Later calls do nothing. Sends no request.
    void warmUp() const;

    // The catalog entries for `type`, newest version first (equal versions in key order). Never
    // fails: a store error ends the listing with one "Error: " line and the entries admitted
    // before the failing object in listing order, as a one-by-one examination would give.
    // None sends no request. Every listing page is read before objects are examined; their
    // HEADs then go out concurrently (maxRequestsInFlight), and only for objects the metadata
    // cache (Settings::cacheDirectory) does not hold with the same ETag, size and date.
    // Keys that cannot be a local file name are left out before their HEAD, with a line each.
    // Signature objects (<image key>.minisig) are no entries and get no HEAD. With trusted keys,
    // an image whose signature object is listed gets one GET of that signature (at most 4 KiB,
    // kept in the metadata cache by its ETag) instead of its HEAD: when a trusted key vouches for
    // its trusted comment and the comment names this key, the entry's device, version and release
    // type are the comment's, and signedBy says which key. Any other signature (unreadable,
    // unknown key, forged, for another file) leaves the image unsigned, examined by its HEAD.
    QList<aws_object> listFirmware(DeviceTypes type) const;
    // The same, saying whether the list is complete: not when the client is missing, a listing
    // page failed or was cut off, or a HEAD failed.
    QList<aws_object> listFirmware(DeviceTypes type, ListingOutcome *outcome) const;

    // Fetches the object `key` into a fresh run directory inside the private download
    // directory, as <dir>/run-XXXXXX/<key>. The body is written and hashed as it arrives,
    // bounded (maxImageBytes) and checked against Content-Length and the store's SHA-256,
    // SHA-1, CRC64NVME, CRC32C or CRC32 checksum (a checksum header that cannot be read fails the
    // download), else a plain ETag's MD5 (not with SSE-KMS or SSE-C, nor
    // for multipart ETags); the file appears under its name only when complete and verified.
    // On failure nothing is left behind. A key that cannot be a local file name fails without
    // a request. Every failure writes one line.
    // With trusted keys, the signature object is fetched first (nothing else is asked for when it
    // cannot be read, is not vouched for or names another file), the image's metadata in the
    // GET's answer must say what the signature says, and the bytes must be those signed
    // (BLAKE2b-512 taken in the same pass as the other digests); otherwise `refused` says why and
    // nothing is left behind. The SHA-256 of the bytes is taken in that pass too.
    FirmwareDownload downloadFirmware(const QString &key) const;
    // The same, reporting bytes as they arrive (total -1 when unknown) on the calling thread, at
    // most about 20 times a second and once at the end. Once `stop` turns true the transfer ends
    // at its next chunk and nothing is left behind.
    FirmwareDownload downloadFirmware(const QString &key,
        std::function<void(qint64 received, qint64 total)> progress,
        const std::atomic<bool> *stop = nullptr) const;
    // The same for a catalog entry: its signature must also name the entry's device, version and
    // release type.
    FirmwareDownload downloadFirmware(const aws_object &entry,
        std::function<void(qint64 received, qint64 total)> progress,
        const std::atomic<bool> *stop = nullptr) const;

    // Deletes a location returned by downloadFirmware and its run directory. Anything that is
    // not such a location (outside the download directory, a symlinked directory) is left alone
    // with one diagnostic line.
    void discardDownload(const QString &location) const;

    // Tests: where downloads go instead of the private directory under the temporary directory.
    void setDownloadDirectory(const QString &dir) { m_downloadDirectory = dir; }

    // A whole listing (every page and HEAD, and reading the metadata cache) ends after this
    // long, however quickly each single request answers: a store that answers each one just in
    // time must not hold a check forever. Requests still in flight then are cancelled.
    void setListingBound(std::chrono::milliseconds bound) { m_listingBound = bound; }
    static constexpr std::chrono::milliseconds defaultListingBound { std::chrono::minutes(3) };

    // Listings longer than this many 1000-key pages stop there (with a diagnostic line).
    static constexpr int maxListingPages = 200;

private:
    struct ListingState;
    std::optional<QString> downloadBase(FileError *error) const;
    bool outOfTime(ListingState &state) const;
    // Every listing page into state.objects; false when the listing must end here.
    bool readPages(ListingState &state) const;
    // The objects to examine: not folder markers, signatures or keys no file can have.
    void selectObjects(ListingState &state) const;
    // Metadata from signatures vouched for by a trusted key, fetched or cached.
    void readSignatures(ListingState &state) const;
    // Metadata from the cache, else a HEAD, for what no signature gave.
    void headOthers(ListingState &state) const;
    void admitEntries(ListingState &state) const;
    FirmwareDownload download(const SignedClaims &expected, std::function<void(qint64, qint64)> progress,
        const std::atomic<bool> *stop) const;
    // The GET into `runDir`, checked; the run directory is gone again unless a location comes back.
    FirmwareDownload receive(const QString &key, const QString &runDir, const VouchedSignature *vouched,
        const TransferProgress &report, const std::atomic<bool> *stop) const;
    // The image's signature object, fetched and read; a refusal when it does not vouch for `expected`.
    SignatureCheck fetchSignature(const SignedClaims &expected, std::optional<StoreError> *storeError) const;

    bool m_connected = false;
    std::shared_ptr<ObjectStore> m_client;
    QString m_bucket_name;
    QString m_region;
    QString m_configurationProblem;
    qint64 m_maxImageBytes = Settings().maxImageBytes;
    int m_maxRequestsInFlight = Settings().maxRequestsInFlight;
    QString m_cacheDirectory; // empty: no metadata cache
    QString m_storeName; // the endpoint, as part of the cache's key
    // One listing at a time reads and writes the cache file.
    mutable std::mutex m_cacheMutex;
    mutable std::atomic<bool> m_warmUpStarted { false };
    QString m_downloadDirectory;
    std::chrono::milliseconds m_listingBound = defaultListingBound;
    int m_requestTimeoutMs = Settings().requestTimeoutMs;
    std::shared_ptr<const TrustedKeys> m_trustedKeys = std::make_shared<TrustedKeys>();
    // Download directories used so far: discardDownload deletes only inside these.
    mutable std::mutex m_basesMutex;
    mutable QStringList m_bases;
    // Reads of the metadata cache beside a listing's first page. Last: joined before the rest goes.
    mutable threads::Pool m_cacheReads { 2 };
};
