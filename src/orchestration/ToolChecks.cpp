/*
 * Finds out whether nrfutil's dfu command can be used and tries to install what it lacks.
 * checkNrfutil() leads to checkDfuCommand(), which on an arm64 machine first settles Rosetta, then
 * runs the command and judges it by the text it prints. If the command is missing,
 * installNrf5sdkTools() runs and recheckDfuCommand() gives the final answer. What the user should
 * read goes through m_append, the details to diag, and appendOutput() divides long tool output
 * between the two. Calls block until the tool ends or its bound runs out.
 */
#include "ToolChecks.h"

#include "Diag.h"

#include <QStringDecoder>

namespace {

// Both texts are looked for inside the tool's output, so they must match nrfutil's wording
// exactly. If the help wording changed, a working command would be reported as not callable.
const QString kDfuMissing = QStringLiteral("Error: nrfutil command `dfu` not found.");
const QString kDfuHelp = QStringLiteral("This set of commands supports Device Firmware Upgrade");
const char *const kContact
    = QT_TRANSLATE_NOOP("Messages", "If this problem persists please contact Corvellian.");

// A tool can print megabytes; the message log shows the start and standard output gets a bounded
// rest, so neither the window nor the memory suffers.
constexpr qsizetype kLogLines = 20;
constexpr qsizetype kLogBytes = 2 * 1024;
constexpr qsizetype kDiagBytes = 1024 * 1024;

// Counts without encoding. A high surrogate counts 4 for its whole pair and the low one 0, so "é"
// gives 2, "€" 3 and an emoji 4 + 0. Callers that cut text must therefore keep pairs together.
qsizetype utf8Size(QStringView text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        n += c < 0x80 ? 1 : c < 0x800 ? 2 : QChar::isHighSurrogate(c) ? 4 : QChar::isLowSurrogate(c) ? 0 : 3;
    }
    return n;
}

// The longest prefix of `text` of at most `bytes` UTF-8 bytes that does not split a surrogate pair.
QStringView prefixOfBytes(QStringView text, qsizetype bytes)
{
    // With "a€" and a limit of 3, "a" takes 1 byte and "€" would bring the total to 4, so only "a"
    // is returned. The result is a view and lives no longer than `text`.
    qsizetype n = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype step = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const qsizetype size = utf8Size(text.sliced(i, step));
        if (n + size > bytes)
            break;
        n += size;
        i += step;
    }
    return text.first(i);
}

// The text has no subject; callers put the program's name before it. Part seconds are cut off, so
// 1500 ms reads as 1.
QString boundText(std::chrono::milliseconds bound)
{
    return QStringLiteral("did not finish within %1 seconds and was stopped")
        .arg(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

} // namespace

ToolChecks::ToolChecks(ProcessRunner &runner, Append append, SystemTools tools, Bounds bounds)
    : m_runner(runner)
    , m_append(std::move(append))
    , m_tools(std::move(tools))
    , m_bounds(bounds)
{
}

// Stateless makes a sequence cut short at the end an error instead of waiting for more bytes. Any
// invalid byte gives an empty text for the whole output. Trimming lets checkRosetta() compare a
// one-word answer exactly.
QString ToolChecks::decodeOutput(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

// `started` in the result means more than in ProcessResult: the tool started and also ended within
// its bound. A timeout is reported like a failed start, with its reason in `error`. The exit code
// is not passed on, so callers judge by the text.
ToolChecks::ToolOutput ToolChecks::runTool(
    const QString &executable, const QStringList &arguments, std::chrono::milliseconds bound)
{
    const ProcessResult r = m_runner.run(executable, arguments, OutputMode::Captured, bound);
    ToolOutput out;
    if (!r.started) {
        out.error = r.startError;
        return out;
    }
    if (r.timedOut) {
        out.error = QStringLiteral("%1 %2").arg(executable, boundText(bound));
        return out;
    }
    out.started = true;
    out.text = decodeOutput(r.output);
    return out;
}

void ToolChecks::appendOutput(const QString &output)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    if (lines.size() <= kLogLines && utf8Size(output) <= kLogBytes) {
        m_append(LogLine::verbatim(output));
        return;
    }
    QStringList shown;
    qsizetype bytes = 0;
    qsizetype next = 0;
    for (; next < lines.size() && shown.size() < kLogLines; ++next) {
        // The extra byte is the line break that joins this line to the one before. With lines of
        // 1000 bytes the total goes 1000, 2001, then 3002, which is over 2048, so two lines are
        // shown.
        const qsizetype size = utf8Size(lines[next]) + (shown.isEmpty() ? 0 : 1);
        if (bytes + size > kLogBytes)
            break;
        bytes += size;
        shown.append(lines[next]);
    }
    QStringList rest = lines.mid(next);
    if (shown.isEmpty()) {
        // One line longer than the whole allowance: show its start.
        const QStringView head = prefixOfBytes(lines.first(), kLogBytes);
        shown.append(head.toString());
        // Nothing was taken in the loop, so `rest` still begins with this whole line. Only what
        // follows the shown head may stay there, or the start would be printed twice.
        rest.first() = lines.first().sliced(head.size());
    }
    m_append(LogLine::verbatim(shown.join(QLatin1Char('\n'))));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "(more output from nrfutil in the diagnostic lines)")));

    // Each line costs its bytes and its line break.
    qsizetype budget = kDiagBytes;
    qsizetype notWritten = 0;
    for (const QString &line : std::as_const(rest)) {
        const qsizetype size = utf8Size(line) + 1;
        if (size <= budget) {
            diag::line(line);
            budget -= size;
        } else if (budget > 1) {
            // The line that crosses the limit is cut, with one byte kept back for its line break.
            // With a budget of 10 and a line of 20 bytes, `size` is 21, up to 9 bytes are written
            // and 11 count as not written. The budget then drops to 0, so later lines are only
            // counted.
            const QStringView part = prefixOfBytes(line, budget - 1);
            diag::line(part.toString());
            notWritten += size - 1 - utf8Size(part);
            budget = 0;
        } else {
            notWritten += size;
        }
    }
    if (notWritten > 0)
        diag::line(QStringLiteral("Tool output truncated: %1 more bytes not written").arg(notWritten));
}

// Only the exact name "arm64" counts. Linux calls the same architecture "aarch64", so the Rosetta
// steps are skipped there, as they are when no machine name source is set.
bool ToolChecks::isAppleSilicon()
{
    const QString machine = m_tools.machineName ? m_tools.machineName() : QString();
    diag::line("Machine: ");
    diag::line(machine);
    return machine == QLatin1String("arm64");
}

bool ToolChecks::checkNrfutil()
{
    if (!m_nrfutilPath.isEmpty())
        return checkDfuCommand();
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "----------------------------------")));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Error: nrfutil not found")));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Please reinstall corvellian updater and try again")));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "If this error persists please contact corvellian")));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "----------------------------------")));
    return false;
}

bool ToolChecks::checkDfuCommand()
{
    // Rosetta comes before the probe: once it is known to be missing and not installable, nrfutil
    // is not started at all.
    if (isAppleSilicon() && !checkRosetta()) {
        m_append(
            LogLine(QT_TRANSLATE_NOOP("Messages", "-----------------------------------------------------")));
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Rosetta 2 is required but could not be installed.")));
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Please try again or reinstall this updater.")));
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "If this issue persists please contact corvellian.")));
        m_append(
            LogLine(QT_TRANSLATE_NOOP("Messages", "-----------------------------------------------------")));
        return false;
    }
    // Run without a subcommand, so a working command answers with the help text that kDfuHelp
    // matches.
    const ToolOutput probe = runTool(m_nrfutilPath, { QStringLiteral("dfu") }, m_bounds.probe);
    if (!probe.started) {
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Failed to run dfu: %1"), { probe.error }));
        return false;
    }
    if (probe.text.contains(kDfuMissing)) {
        diag::line("Nrfutil command `dfu` not found.");
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Installing nrf5sdk-tools.")));
        return installNrf5sdkTools();
    }
    if (probe.text.contains(kDfuHelp))
        return true;
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Error: Cant call nrfutil dfu")));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Output log:")));
    // The output fits neither known answer, so the user gets to see it. It can be empty here, for
    // instance when it was not valid UTF-8.
    appendOutput(probe.text);
    return false;
}

// Asks again about the machine, so it also gives the right answer when called on its own:
// elsewhere Rosetta is not needed, which counts as success.
bool ToolChecks::checkRosetta()
{
    if (!isAppleSilicon()) {
        diag::line("System is not running on Apple Silicon.");
        return true;
    }
    // Runs uname as an Intel program. It can print "x86_64" only if Rosetta translates it; any
    // other text leads to the installation. If arch itself cannot run or times out, no
    // installation is tried.
    const ToolOutput test = runTool(
        m_tools.arch, { QStringLiteral("-x86_64"), m_tools.uname, QStringLiteral("-m") }, m_bounds.probe);
    if (!test.started) {
        diag::line(QStringLiteral("Error checking for Rosetta: ") + test.error);
        return false;
    }
    if (test.text == QLatin1String("x86_64")) {
        diag::line("Rosetta 2 is already installed.");
        return true;
    }
    diag::line("Rosetta 2 is not installed.");
    return installRosetta();
}

bool ToolChecks::installRosetta()
{
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Installing Rosetta2 from Apple.")));
    // The runner gives the program an empty standard input, so a licence question could not be
    // answered; the flag accepts it up front. The output goes straight to our own standard output
    // and is not in the result.
    const ProcessResult r = m_runner.run(m_tools.softwareupdate,
        { QStringLiteral("--install-rosetta"), QStringLiteral("--agree-to-license") }, OutputMode::Inherited,
        m_bounds.rosettaInstall);
    if (!r.started) {
        diag::line(QStringLiteral("Error while trying to install Rosetta: ") + r.startError);
        return false;
    }
    // A timeout, a crash and a stop on request also end here, not just a non-zero exit code.
    if (!r.exitedCleanly()) {
        diag::line("Failed to install Rosetta 2.");
        return false;
    }
    m_append(
        LogLine(QT_TRANSLATE_NOOP("Messages", "Rosetta2 installed successfully. Continuing, please wait.")));
    diag::line("Rosetta 2 installed successfully.");
    return true;
}

// Calls the runner directly because runTool() drops the exit status this step depends on.
bool ToolChecks::installNrf5sdkTools()
{
    const ProcessResult r
        = m_runner.run(m_nrfutilPath, { QStringLiteral("install"), QStringLiteral("nrf5sdk-tools") },
            OutputMode::Captured, m_bounds.install);
    if (!r.started) {
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Failed to install: %1"), { r.startError }));
        return false;
    }
    // Judged by the exit status: a real installer prints progress even when it succeeds.
    if (r.exitedCleanly()) {
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Checking installation.")));
        // A clean exit only shows that the installer was content; the command itself must still
        // answer.
        return recheckDfuCommand();
    }
    QString output = decodeOutput(r.output);
    // A killed installer may have printed nothing that explains the failure, so the reason goes on
    // a line after its output, or stands alone. A bound of 90000 ms gives "nrfutil did not finish
    // within 90 seconds and was stopped".
    if (r.timedOut)
        output += (output.isEmpty() ? QString() : QStringLiteral("\n")) + QStringLiteral("nrfutil ")
            + boundText(m_bounds.install);
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Error: Installation failed.")));
    m_append(LogLine(kContact));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Output log:")));
    appendOutput(output);
    return false;
}

// The same probe as in checkDfuCommand(), but a missing command is an error here and does not
// start another installation, so the two cannot call each other in a loop.
bool ToolChecks::recheckDfuCommand()
{
    const ToolOutput probe = runTool(m_nrfutilPath, { QStringLiteral("dfu") }, m_bounds.probe);
    if (!probe.started) {
        m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Failed to run nrfutil dfu: %1"), { probe.error }));
        return false;
    }
    if (probe.text.contains(kDfuMissing)) {
        m_append(LogLine(QT_TRANSLATE_NOOP(
            "Messages", "Error: nrfutil command `dfu` not found even after installation.")));
        m_append(LogLine(kContact));
        return false;
    }
    if (probe.text.contains(kDfuHelp))
        return true;
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Error: Nrfutil dfu command not callable.")));
    m_append(LogLine(kContact));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "----------------------------------")));
    m_append(LogLine(QT_TRANSLATE_NOOP("Messages", "Output log:")));
    appendOutput(probe.text);
    return false;
}
