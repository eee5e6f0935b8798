#pragma once

// The update check's answer, typed: what the store lists for a device, which image is the newest
// release, whether the device needs it, each image's tags and the image a front end offers first.
// Built here only (evaluateCheck); the window and the command line show it, never decide it.

#include "DeviceKinds.h"
#include "LogLine.h"
#include "ObjectStore.h"
#include "aws_object.h"

#include <QList>
#include <QString>
#include <QStringList>

enum class CheckVerdict {
    NotChecked, // no check has ended yet
    NoDevice, // nothing was connected to check
    NoRelease, // the listing holds no release image (complete or not: see `complete`)
    UpdateAvailable, // the newest release is newer than the device's firmware
    UpToDate, // the listing is complete and holds nothing newer
    NothingNewerSeen, // nothing newer among what could be listed, but the listing is incomplete
    VersionUnknown, // the device did not say its version, so nothing can be compared
    InUpdateMode, // the device is in its bootloader: any release can be flashed
    DeviceChanged, // the device was swapped for another kind during the check
};

// The tags of an image: its release type, "recommended" for the newest release and "current" for
// the version the device runs (as far as the device tells: 1.8 is 1.8.0); with trusted keys
// installed also "signed" (a trusted key vouches for it) or "unsigned" (it will not be flashed).
inline constexpr const char *kRecommendedTag = "recommended";
inline constexpr const char *kCurrentTag = "current";
inline constexpr const char *kSignedTag = "signed";
inline constexpr const char *kUnsignedTag = "unsigned";

struct CheckedImage {
    aws_object entry;
    QStringList tags;
};

struct CheckResult {
    int run = 0; // counts the checks that ended, so a new result is told from the last
    CheckVerdict verdict = CheckVerdict::NotChecked;
    DeviceTypes listed = DeviceTypes::None; // the product whose images were listed
    QList<CheckedImage> images; // newest first
    aws_object newestRelease; // not loaded: none listed (with trusted keys: none signed)
    QString firmware; // the device's version as compared; empty when not known
    QString serial;
    bool complete = false; // false: the listing may have missed images (see `error`)
    StoreError error;
    // The image to offer first: an interrupted update's version while its bootloader is there,
    // else the newest release; -1 for none.
    int offered = -1;
    // The offer finishes an interrupted update: a front end keeps it selected.
    bool offeredToFinish = false;

    bool updateAvailable() const
    {
        return verdict == CheckVerdict::UpdateAvailable || verdict == CheckVerdict::InUpdateMode;
    }
    QList<aws_object> entries() const;
    // The index of the first image of `version`, -1 when none is listed.
    int indexOf(const QString &version) const;
    friend bool operator==(const CheckResult &a, const CheckResult &b) { return a.run == b.run; }
};

// What the check knew when its listing came back.
struct CheckInput {
    DeviceTypes listed = DeviceTypes::None;
    QList<aws_object> entries; // newest first
    bool complete = true;
    StoreError error;
    DeviceTypes connected = DeviceTypes::None; // the monitor's type now (DFU for a bootloader)
    bool identityRead = false;
    QString firmware;
    QString serial;
    // An interrupted update's version to finish (the bootloader's record); empty when none.
    QString toFinish;
    // Trusted keys are installed: only images one of them vouches for can be flashed.
    bool signaturesChecked = false;
};

CheckResult evaluateCheck(const CheckInput &input, int run);

// What the message log says of a check that found a release: the newest release, then the verdict.
QList<LogLine> checkLines(const CheckResult &result);

QStringList imageTags(const aws_object &entry, const aws_object &newestRelease, const QString &firmware,
    bool signaturesChecked = false);

const char *toString(CheckVerdict verdict);
