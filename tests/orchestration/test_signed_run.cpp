// An update with trusted keys installed: the run checks the image's signature on the bytes it
// downloaded, before the bootloader command, and a refusal leaves the device as it was.
#include "MinisignTool.h"
#include "ViewModelHarness.h"

using corvellian::test::MinisignTool;
using corvellian::test::SuiteKeys;

namespace {

// The image's key in the store; its signature lies beside it under the same name plus ".minisig".
const QString kImage = QStringLiteral("corvellian_v1.8.zip");

// Builds the trusted comment that gets signed along with the image. File name and release type are
// fixed, while version and device can be varied to make a genuine signature that speaks of
// something else.
QByteArray comment(const char *version, const char *device = "corvellian")
{
    return trustedCommentFor(
        { kImage, QLatin1String(device), QLatin1String(version), QStringLiteral("release") });
}

// Puts a signed 1.8 in the fake store and trusts the key that signed it. The helpers are public
// because the lambdas in the table below act on the fixture from outside the class.
class SignedRun : public ViewModelHarness {
public:
    // One set of keys serves the whole suite; the tests reach it through SuiteKeys::current.
    static void SetUpTestSuite() { SuiteKeys::make(); }
    static void TearDownTestSuite() { SuiteKeys::drop(); }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so nothing below runs where the signing tool is
        // unavailable.
        if (!MinisignTool::unavailableReason().isEmpty())
            GTEST_SKIP() << MinisignTool::unavailableReason().toStdString();
        ViewModelHarness::SetUp();
        // Trouble in making the keys shows up here, before SuiteKeys::current is dereferenced.
        ASSERT_TRUE(SuiteKeys::problem().isEmpty()) << SuiteKeys::problem().toStdString();
        trustedKeys = QStringList { QString::fromLatin1(SuiteKeys::current->trusted->publicBase64) };
        // The signed bytes have to equal the body the fake store serves for 1.8, which is
        // "image-1.8".
        store->add(kImage + QStringLiteral(".minisig"), {}, sign("image-1.8", comment("1.8")));
    }
    // Signs with the trusted key, or with the stranger's when byStranger is set. A failure is
    // recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
    // caller then gets the empty text.
    QByteArray sign(const QByteArray &bytes, const QByteArray &trustedComment, bool byStranger = false)
    {
        const QByteArray text = SuiteKeys::current->tool.sign(
            byStranger ? *SuiteKeys::current->stranger : *SuiteKeys::current->trusted, bytes, trustedComment);
        EXPECT_FALSE(text.isEmpty()) << SuiteKeys::current->tool.errorString().toStdString();
        return text;
    }
    const RunOutcome &outcome() const { return model->lastUpdate.get().outcome; }
    FakeObjectStore &bucket() { return *store; }
    // Every byte the Corvellian's port was sent.
    QByteArray sentToDevice() const
    {
        QByteArray all;
        // Without a line for the port the result is empty, which still compares correctly before
        // and after a run.
        if (auto line = ports->line(QStringLiteral("/dev/ttyACM0")))
            for (const QByteArray &b : line->written)
                all += b;
        return all;
    }
    bool toolFlashed() const
    {
        // The dfu probe runs the same tool, so a call alone proves nothing; the usb-serial
        // argument is what marks flashing.
        for (const auto &call : runner->calls()) {
            if (call.arguments.contains(QStringLiteral("usb-serial")))
                return true;
        }
        return false;
    }
};

struct RunRow {
    const char *name;
    // What changed in the store between the check and the update.
    std::function<void(SignedRun &)> meanwhile;
    // Also steers the test: without a value the flashing is scripted and success expected, with
    // one the refusal must carry exactly this problem.
    std::optional<SignatureProblem> refused; // none: flashed and verified
};

// The row holds a std::function, which gtest could otherwise show only as raw bytes.
void PrintTo(const RunRow &row, std::ostream *os)
{
    *os << row.name;
}

class SignedRuns : public SignedRun, public ::testing::WithParamInterface<RunRow> { };

// Lists the signed image, alters the store as the row says, then updates. The order matters: the
// check has already accepted 1.8, so a refusal can come only from what the run itself downloads
// and verifies.
TEST_P(SignedRuns, CheckTheBytesBeforeTheBootloaderCommand)
{
    script->present = { corvellian() };
    start();
    settle();
    const auto listed = model->check.get().entries();
    const auto entry = std::find_if(
        listed.cbegin(), listed.cend(), [](const aws_object &e) { return e->version == "1.8"; });
    // Must be an ASSERT, as the next line dereferences the iterator.
    ASSERT_NE(entry, listed.cend()) << versions().join(u' ').toStdString();
    EXPECT_EQ((*entry)->signedBy, SuiteKeys::current->trusted->id) << "the check took 1.8 from its signature";
    GetParam().meanwhile(*this);
    // Marks the end of the log so that lines from the start and the check are not counted as the
    // update's.
    const qsizetype before = log().size();
    // The device may have been sent bytes before the update, so the refusal is judged by
    // comparison with this, not by an empty port.
    const QByteArray sentBefore = sentToDevice();
    runner->queue(kTool, FakeProcessRunner::output(kHelp));
    // A refused run gets no flashing script, since it must end before that step.
    if (!GetParam().refused)
        toolFlashesAndDeviceComesBack(8);
    model->startUpdate("1.8");
    settle();
    const QStringList lines = log().mid(before);
    if (!GetParam().refused) {
        EXPECT_EQ(outcome().end, RunEnd::Verified) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.contains(
            QStringLiteral("Signature checked: key %1.").arg(SuiteKeys::current->trusted->id)));
        EXPECT_EQ(outcome().signedBy, SuiteKeys::current->trusted->id);
        return;
    }
    EXPECT_EQ(outcome().end, RunEnd::Failed);
    EXPECT_EQ(outcome().cause, RunCause::SignatureRefused);
    EXPECT_EQ(outcome().signatureProblem, GetParam().refused);
    // Exactly one stop line: neither silence nor a repeat passes.
    EXPECT_EQ(
        lines.filter(QStringLiteral("Update stopped: the firmware image was not flashed because ")).size(), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Signature checked")).isEmpty());
    // Untouched: no restart command, no flashing tool, nothing left on disk.
    EXPECT_EQ(sentToDevice(), sentBefore);
    EXPECT_FALSE(toolFlashed());
    EXPECT_TRUE(downloadedFiles().filter(QStringLiteral("corvellian_v1.8")).isEmpty())
        << downloadedFiles().join(u' ').toStdString();
}

// The names become test names, so they must be unique and use only letters, digits and
// underscores. In the byte-flip row "image-1.8" becomes "image-1.9", the same nine bytes in
// length, so a length check could not notice it.
const RunRow runRows[] = {
    { "signed", [](SignedRun &) {}, std::nullopt },
    { "signature_removed",
        [](SignedRun &t) { t.bucket().objects.remove(kImage + QStringLiteral(".minisig")); },
        SignatureProblem::Missing },
    { "signature_denied",
        [](SignedRun &t) {
            // The signature object still exists but reading it fails with 403, which must be told
            // apart from one that is absent.
            t.bucket().failGet.insert(kImage + QStringLiteral(".minisig"),
                { QStringLiteral("AccessDenied"), 403, StoreErrorKind::Denied });
        },
        SignatureProblem::Unreadable },
    { "image_byte_flipped", [](SignedRun &t) { t.bucket().objects[kImage].body = "image-1.9"; },
        SignatureProblem::ImageDiffers },
    { "signed_with_another_key",
        [](SignedRun &t) {
            // Valid for these bytes and this comment; the key is the sole thing wrong.
            t.bucket().objects[kImage + QStringLiteral(".minisig")].body
                = t.sign("image-1.8", comment("1.8"), true);
        },
        SignatureProblem::UnknownKey },
    { "an_older_image_signed_under_this_name",
        [](SignedRun &t) {
            // The trusted key really signed these bytes, but the comment names 1.7 while 1.8 is
            // asked for. Verifying the signature is not enough; the signed version must be
            // compared too.
            t.bucket().objects[kImage + QStringLiteral(".minisig")].body
                = t.sign("image-1.8", comment("1.7"));
        },
        SignatureProblem::OtherVersion },
    { "the_other_devices_image",
        [](SignedRun &t) {
            t.bucket().objects[kImage + QStringLiteral(".minisig")].body
                = t.sign("image-1.8", comment("1.8", "tessaline"));
        },
        SignatureProblem::OtherDevice },
    { "trusted_comment_edited",
        [](SignedRun &t) {
            // Edits the text without signing again. Minisign covers the trusted comment with a
            // second signature, so that one breaks while the signature over the image still holds.
            auto &sig = t.bucket().objects[kImage + QStringLiteral(".minisig")].body;
            sig.replace("release_type:release", "release_type:internal");
        },
        SignatureProblem::CommentForged },
};

INSTANTIATE_TEST_SUITE_P(
    Signed, SignedRuns, ::testing::ValuesIn(runRows), [](const auto &info) { return info.param.name; });

} // namespace
