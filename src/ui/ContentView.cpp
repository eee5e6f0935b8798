#include "ContentView.h"

#include "ButtonStyles.h"
#include "ColorFromHex.h"
#include "DesktopNotifier.h"
#include "Diag.h"
#include "Logo.h"
#include "Shapes.h"
#include "SupportLog.h"
#include "USBDeviceViewModel.h"

#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int rowPadding = 5;
constexpr int captionWidth = 120;
constexpr int leftColumnWidth = 350;
constexpr int rightBoxWidth = 200;
constexpr qreal badgeRadius = 10;
constexpr int scrollDurationMs = 350;
// A step name comes from the update procedure; keep a runaway one from stretching the column.
constexpr qsizetype maxStepChars = 80;

QLabel *padded(QLabel *label, int width = -1)
{
    label->setContentsMargins(rowPadding, rowPadding, rowPadding, rowPadding);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    if (width >= 0)
        label->setFixedWidth(width + 2 * rowPadding);
    return label;
}

QHBoxLayout *row(const QString &caption, std::initializer_list<QWidget *> values)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(padded(new QLabel(caption), captionWidth), 0, Qt::AlignVCenter);
    for (QWidget *value : values)
        layout->addWidget(value, 0, Qt::AlignVCenter);
    layout->addStretch();
    return layout;
}

// Steps of the update procedure, shown in the user's language.
[[maybe_unused]] constexpr const char *progressSteps[] = {
    QT_TRANSLATE_NOOP("ContentView", "Downloading"),
    QT_TRANSLATE_NOOP("ContentView", "Waiting for the bootloader"),
    QT_TRANSLATE_NOOP("ContentView", "Flashing"),
    QT_TRANSLATE_NOOP("ContentView", "Verifying"),
};

// Device names of the model that are words, shown in the user's language. The products' names
// (the device kinds table's) are names, the same in every language.
constexpr const char *deviceNames[] = {
    QT_TRANSLATE_NOOP("DeviceName", "Disconnected"),
    QT_TRANSLATE_NOOP("DeviceName", "DFU"),
};

QString translatedStep(const QString &step)
{
    return QCoreApplication::translate("ContentView", step.toUtf8().constData());
}

// A value label read out with its caption ("Serial number: 12A"), not as a bare value.
void setValue(QLabel *label, const QString &caption, const QString &value)
{
    label->setText(value);
    label->setAccessibleName(QCoreApplication::translate("ContentView", "%1: %2").arg(caption, value));
}

// A notification shows a line or two: a runaway log line is cut.
constexpr qsizetype maxNotificationChars = 300;

// A 1-point standard-grey line just inside the edge.
class GreyBorder : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QPen(standardGrey(), 1));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

QWidget *withOuterPadding(QWidget *inner, int padding)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->addWidget(inner);
    return box;
}
} // namespace

namespace contentview {

QRectF windowFrame(QSizeF visible)
{
    return { (visible.width() - windowWidth) * 0.5, (visible.height() - windowHeight) * 0.5, windowWidth,
        windowHeight };
}

QString windowTitle(const QString &applicationVersion)
{
    return QCoreApplication::translate("ContentView", "Corvellian Updater - Version %1")
        .arg(applicationVersion.isEmpty() ? QCoreApplication::translate("ContentView", "Unknown")
                                          : applicationVersion);
}

QString itemLabel(const CheckedImage &image)
{
    // The check decides the tags; the picker shows them in its own order and words.
    static constexpr const char *shown[] = {
        QT_TRANSLATE_NOOP("ContentView", "current"),
        QT_TRANSLATE_NOOP("ContentView", "recommended"),
        QT_TRANSLATE_NOOP("ContentView", "beta"),
        QT_TRANSLATE_NOOP("ContentView", "internal"),
        QT_TRANSLATE_NOOP("ContentView", "signed"),
        QT_TRANSLATE_NOOP("ContentView", "unsigned"),
    };
    QStringList tags;
    for (const char *tag : shown) {
        if (image.tags.contains(QLatin1String(tag)))
            tags << QCoreApplication::translate("ContentView", tag);
    }
    const QString &version = image.entry->version;
    if (tags.isEmpty())
        return version;
    return version + QStringLiteral(" (") + tags.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString progressDescription(const QString &step, int percent)
{
    if (percent < 0)
        return step;
    return step + QStringLiteral(", ") + QString::number(qBound(0, percent, 100)) + QLatin1Char('%');
}

QString deviceDisplayName(const QString &name)
{
    for (const char *known : deviceNames)
        if (name == QLatin1String(known))
            return QCoreApplication::translate("DeviceName", known);
    return name;
}

QString messageLogText(const QList<LogLine> &lines)
{
    QString text;
    for (const LogLine &line : lines)
        text += line.translated() + QLatin1Char('\n');
    return text;
}

QString devicePanelHint(bool deviceInUse, bool accessDenied)
{
    if (deviceInUse)
        return {};
    if (accessDenied)
        return QCoreApplication::translate("ContentView",
            "A device was found but cannot be opened: permission denied. Install Corvellian Updater's udev "
            "rule (70-corvellian-updater.rules) or add your user to the dialout group and log in again, then "
            "unplug the device and plug it in again.");
    return QCoreApplication::translate(
        "ContentView", "Plug in your Corvellian or Tessaline with a USB data cable.");
}

UpdateOutcome updateOutcome(const RunOutcome &run)
{
    UpdateOutcome outcome;
    switch (run.end) {
    case RunEnd::Verified:
        outcome = { true, QCoreApplication::translate("ContentView", "Firmware updated"), run.line };
        break;
    case RunEnd::OtherVersion:
    case RunEnd::NotBack:
    case RunEnd::Unverified:
        outcome = { false, QCoreApplication::translate("ContentView", "Firmware update: check the device"),
            run.line };
        break;
    case RunEnd::None:
    case RunEnd::Failed:
    case RunEnd::InBootloader:
    case RunEnd::Stopped:
        outcome = { false, QCoreApplication::translate("ContentView", "Firmware update did not finish"),
            run.line };
        break;
    }
    if (outcome.body.isEmpty())
        outcome.body = QCoreApplication::translate("ContentView", "See the messages in Corvellian Updater.");
    outcome.body = outcome.body.left(maxNotificationChars);
    return outcome;
}

} // namespace contentview

ConnectionBadge::ConnectionBadge(QWidget *parent)
    : QLabel(parent)
{
    setContentsMargins(rowPadding, rowPadding, rowPadding, rowPadding);
    setAlignment(Qt::AlignCenter);
    // Dark text on the light badge colours whatever the theme: a dark palette's light text would
    // vanish on them.
    QPalette p = palette();
    for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        p.setColor(group, QPalette::WindowText, textColor());
    setPalette(p);
    setConnected(false);
}

void ConnectionBadge::setConnected(bool connected)
{
    m_connected = connected;
    setText(connected ? tr("Connected") : tr("Disconnected"));
    // A screen reader hears what the badge is, not only its word.
    setAccessibleName(tr("Connection: %1").arg(text()));
    update();
}

QColor ConnectionBadge::badgeColor() const
{
    return colorFromHex(m_connected ? QStringLiteral("#80FF80") : QStringLiteral("#FF8080"));
}

void ConnectionBadge::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The outline is centred on the shape's edge; keep its outer half inside the widget.
        const QPainterPath shape
            = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), badgeRadius);
        painter.fillPath(shape, badgeColor());
        painter.setPen(QPen(Qt::black, 1));
        painter.drawPath(shape);
    }
    QLabel::paintEvent(event);
}

ContentView::ContentView(USBDeviceViewModel &viewModel, const QString &resourcesDir, QWidget *parent)
    : QWidget(parent)
    , m_vm(viewModel)
    , m_resourcesDir(resourcesDir)
    , m_badge(new ConnectionBadge)
    , m_device(padded(new QLabel))
    , m_serial(padded(new QLabel, captionWidth))
    , m_copy(new StyledButton(tr("Copy"), CustomButtonStyle {}))
    , m_firmware(padded(new QLabel))
    , m_scrollArea(new QScrollArea)
    , m_messages(new QLabel)
    , m_logo(new LogoLabel(resourcesDir, QSizeF(rightBoxWidth, 0)))
    , m_picker(new QComboBox)
    , m_update(new StyledButton(tr("Update"), WideButtonStyle { standardGrey() }))
    , m_progressRow(new QWidget)
    , m_progressStep(new QLabel)
    , m_progressBar(new QProgressBar)
    , m_bootloaderRow(new QWidget)
    , m_bootloaderQuestion(new QLabel(tr("A device in update mode was found. Which device is it?")))
    , m_bootloaderPicker(new QComboBox)
    , m_saveLog(new QPushButton(tr("Save Log…")))
    , m_hint(padded(new QLabel))
    , m_notifier(new DesktopNotifier(this))
    , m_scrollAnimation(new QPropertyAnimation(this))
{
    nameWidgets();
    auto *mainRow = new QHBoxLayout;
    // The log takes the height the window has, as a scrolling area does; the rest stays on top.
    mainRow->addWidget(buildLeftColumn());
    mainRow->addLayout(buildRightColumn());
    mainRow->addStretch();
    auto *outer = new QVBoxLayout(this);
    outer->addLayout(mainRow, 1);
    setReadingOrder();
    wireControls();
    wireModel();
    refresh();
}

// Names the tests and the accessibility tree find the widgets by.
void ContentView::nameWidgets()
{
    m_badge->setObjectName(QStringLiteral("connectionBadge"));
    m_device->setObjectName(QStringLiteral("deviceValue"));
    m_serial->setObjectName(QStringLiteral("serialValue"));
    m_copy->setObjectName(QStringLiteral("copyButton"));
    m_firmware->setObjectName(QStringLiteral("firmwareValue"));
    m_messages->setObjectName(QStringLiteral("scrollToEnd"));
    m_picker->setObjectName(QStringLiteral("versionPicker"));
    m_update->setObjectName(QStringLiteral("updateButton"));
    m_logo->setObjectName(QStringLiteral("logo"));
    m_progressRow->setObjectName(QStringLiteral("progressRow"));
    m_progressStep->setObjectName(QStringLiteral("progressStep"));
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_bootloaderRow->setObjectName(QStringLiteral("bootloaderRow"));
    m_bootloaderPicker->setObjectName(QStringLiteral("bootloaderPicker"));
    m_saveLog->setObjectName(QStringLiteral("saveLogButton"));
    m_hint->setObjectName(QStringLiteral("devicePanelHint"));
}

QWidget *ContentView::buildDetails()
{
    auto *details = new QGroupBox(tr("Device details"));
    auto *detailRows = new QVBoxLayout(details);
    detailRows->addLayout(row(tr("Connection"), { m_badge }));
    detailRows->addLayout(row(tr("Device"), { m_device }));
    detailRows->addLayout(row(tr("Serial number"), { m_serial, m_copy }));
    detailRows->addLayout(row(tr("Firmware version"), { m_firmware }));
    // Until a device is there the rows are empty: say what to do instead.
    m_hint->setWordWrap(true);
    m_hint->hide();
    detailRows->addWidget(m_hint);
    m_copy->setAccessibleName(tr("Copy serial number"));
    return details;
}

QWidget *ContentView::buildMessages()
{
    // Messages: selectable plain text in a scroll area with a thin grey border.
    m_messages->setTextFormat(Qt::PlainText);
    m_messages->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_messages->setWordWrap(true);
    m_messages->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    m_messages->setMargin(style()->pixelMetric(QStyle::PM_LayoutLeftMargin));
    applyMessageTabStop();
    m_scrollArea->setWidget(m_messages);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    // A label's name is what is read out: left to the log's lines, and the area around it (and
    // its group box) says what they are.
    m_messages->setAccessibleDescription(tr("Messages"));
    m_scrollArea->setAccessibleName(tr("Messages"));
    // One stop for the log: the text takes the focus (to select and copy) and pages the area.
    m_scrollArea->setFocusPolicy(Qt::NoFocus);
    m_messages->setFocusPolicy(Qt::StrongFocus);
    m_messages->installEventFilter(this);
    auto *messagesBox = new QGroupBox(tr("Messages"));
    auto *messagesLayout = new QVBoxLayout(messagesBox);
    // The border as a frame of its own: a style sheet would pin the log's palette, and a dark
    // theme chosen at run time would leave it light.
    auto *border = new GreyBorder;
    auto *borderLayout = new QVBoxLayout(border);
    borderLayout->setContentsMargins(1, 1, 1, 1);
    borderLayout->addWidget(m_scrollArea);
    messagesLayout->addWidget(border);
    return messagesBox;
}

QWidget *ContentView::buildLeftColumn()
{
    auto *left = new QWidget;
    left->setFixedWidth(leftColumnWidth);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(withOuterPadding(buildDetails(), rowPadding));
    leftLayout->addWidget(withOuterPadding(buildMessages(), rowPadding), 1);
    return left;
}

// Logo, picker, Update, the progress and bootloader rows, Save Log.
QVBoxLayout *ContentView::buildRightColumn()
{
    m_saveLog->setToolTip(tr("Save the messages and diagnostics to a file for support"));
    m_saveLog->setAccessibleName(tr("Save log"));
    m_saveLog->setAccessibleDescription(m_saveLog->toolTip());

    auto *right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->addWidget(m_logo, 0, Qt::AlignLeading);
    right->addLayout(buildPickerRow());
    right->addWidget(m_update, 0, Qt::AlignLeading);
    right->addWidget(buildProgressRow(), 0, Qt::AlignLeading);
    right->addWidget(buildBootloaderRow(), 0, Qt::AlignLeading);
    right->addStretch();
    // Beside the bottom of the log it belongs to.
    right->addWidget(m_saveLog, 0, Qt::AlignLeading | Qt::AlignBottom);
    return right;
}

QHBoxLayout *ContentView::buildPickerRow()
{
    m_logo->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    m_logo->setAccessibleName(tr("Corvellian logo"));
    m_picker->setFixedWidth(rightBoxWidth);
    m_picker->setAccessibleName(tr("Firmware version to install"));
    // On Linux a drop-down is read out by its current item and named by the label it has as
    // buddy: the picker has no visible caption, so an unseen one.
    auto *pickerCaption = new QLabel(m_picker->accessibleName(), this);
    pickerCaption->setBuddy(m_picker);
    pickerCaption->hide();
    m_update->setAccessibleName(tr("Update firmware to the chosen version"));
    // Keep the labels' text at the leading edge within the 200-point box.
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    auto *pickerRow = new QHBoxLayout;
    // The picker sits 20 points towards the leading edge of its padding.
    const int defaultPadding = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    pickerRow->setContentsMargins(
        qMax(0, defaultPadding - 20), defaultPadding, defaultPadding, defaultPadding);
    pickerRow->addWidget(m_picker, 0, Qt::AlignTop);
    pickerRow->addStretch();
    return pickerRow;
}

QWidget *ContentView::buildProgressRow()
{
    // Progress of a running update: the step above the bar (the column is too narrow for both
    // on one line). Hidden rows take no space.
    m_progressStep->setWordWrap(true);
    m_progressStep->setFixedWidth(rightBoxWidth);
    m_progressBar->setFixedWidth(rightBoxWidth);
    m_progressBar->setAccessibleName(tr("Update progress"));
    m_progressStep->setBuddy(m_progressBar);
    auto *progressLayout = new QVBoxLayout(m_progressRow);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->addWidget(m_progressStep);
    progressLayout->addWidget(m_progressBar);
    m_progressRow->hide();
    return m_progressRow;
}

QWidget *ContentView::buildBootloaderRow()
{
    // A bootloader on its own says nothing about which device it belongs to.
    m_bootloaderQuestion->setWordWrap(true);
    m_bootloaderQuestion->setFixedWidth(rightBoxWidth);
    m_bootloaderQuestion->setBuddy(m_bootloaderPicker);
    m_bootloaderPicker->setFixedWidth(rightBoxWidth);
    m_bootloaderPicker->setPlaceholderText(tr("Choose…"));
    m_bootloaderPicker->setAccessibleName(tr("Device in update mode"));
    for (const DeviceKind &kind : devicekinds::products())
        m_bootloaderPicker->addItem(
            contentview::deviceDisplayName(QString::fromLatin1(QByteArrayView(kind.displayName))),
            int(kind.type));
    m_bootloaderPicker->setCurrentIndex(-1);
    auto *bootloaderLayout = new QVBoxLayout(m_bootloaderRow);
    bootloaderLayout->setContentsMargins(0, 0, 0, 0);
    bootloaderLayout->addWidget(m_bootloaderQuestion);
    bootloaderLayout->addWidget(m_bootloaderPicker);
    m_bootloaderRow->hide();
    return m_bootloaderRow;
}

void ContentView::setReadingOrder()
{
    // Reading order: the device's row, its log, then the controls of the right column.
    setTabOrder(m_copy, m_messages);
    setTabOrder(m_messages, m_picker);
    setTabOrder(m_picker, m_update);
    setTabOrder(m_update, m_bootloaderPicker);
    setTabOrder(m_bootloaderPicker, m_saveLog);
}

void ContentView::wireControls()
{
    connect(m_copy, &QAbstractButton::clicked, this, &ContentView::copySerial);
    connect(m_update, &QAbstractButton::clicked, this, &ContentView::requestUpdate);
    connect(m_picker, &QComboBox::activated, this, [this](int index) { m_vm.selectedVersionIndex = index; });
    connect(m_bootloaderPicker, &QComboBox::activated, this, [this](int index) {
        const QVariant type = m_bootloaderPicker->itemData(index);
        if (type.isValid())
            m_vm.chooseBootloaderType(DeviceTypes(type.toInt()));
    });
    connect(m_saveLog, &QAbstractButton::clicked, this, &ContentView::saveLog);
    connect(m_scrollAnimation, &QAbstractAnimation::finished, this, [this] { m_followEnd = false; });
}

// The model's fields and signals, each redrawn once per burst.
void ContentView::wireModel()
{
    // objectWillChange fires before the change: redraw afterwards, once per burst.
    m_subscriptions.push_back(m_vm.objectWillChange.connect([this] { scheduleRefresh(); }));
    // The run's typed end, published after its last line.
    m_subscriptions.push_back(m_vm.lastUpdate.sink([this, first = true](const UpdateOutcome &o) mutable {
        if (!std::exchange(first, false))
            reportRunEnd(o.outcome);
    }));
    m_subscriptions.push_back(m_vm.accessDenied.connect([this](const QString &) {
        m_accessDenied = true;
        scheduleRefresh();
    }));
    // A refused port never opened, so only the registry tells that its device went away.
    m_subscriptions.push_back(m_vm.departures.connect([this](const QString &node) {
        const ConnectedDevice device = m_vm.device();
        if (m_accessDenied && !device.open && device.node == node) {
            m_accessDenied = false;
            scheduleRefresh();
        }
    }));
}

ContentView::~ContentView() = default;

bool ContentView::isScrollAnimating() const
{
    return m_scrollAnimation->state() == QAbstractAnimation::Running;
}

void ContentView::scheduleRefresh()
{
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_refreshPending = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void ContentView::refresh()
{
    const ConnectedDevice device = m_vm.device();
    refreshDevicePanel(device);
    // Shown in the user's language; the saved log keeps the English.
    const QList<LogLine> &lines = m_vm.messageLines();
    showMessages(contentview::messageLogText(lines));
    if (std::exchange(m_shownLines, lines.size()) != lines.size())
        scrollToEnd();

    refreshPicker(device);
    refreshProgress();
    refreshBootloaderQuestion();

    const bool enabled = !m_updatePressed && m_vm.updateOffered();
    m_update->setButtonStyle(
        WideButtonStyle { enabled ? colorFromHex(QStringLiteral("1F497D")) : standardGrey() });
    m_update->setEnabled(enabled);
}

void ContentView::refreshDevicePanel(const ConnectedDevice &device)
{
    const bool isOpen = device.open;
    if (isOpen)
        m_accessDenied = false;
    // A bootloader answers on no port, and an update closes the port on purpose: neither is an
    // empty panel.
    const BootloaderState boot = m_vm.bootloader();
    const bool bootloaderThere
        = boot.typeNeeded || (device.type == DeviceTypes::DFU && boot.type != DeviceTypes::None);
    const bool inUse = isOpen || bootloaderThere || m_vm.updateRunning() || m_vm.progress().active;
    // The monitor keeps the last device's name after an unplug; an empty panel names none.
    const QString name = inUse || m_accessDenied ? device.name : QStringLiteral("Disconnected");

    m_badge->setConnected(isOpen);
    setValue(m_device, tr("Device"), contentview::deviceDisplayName(name));
    setValue(m_serial, tr("Serial number"), device.serial);
    setValue(m_firmware, tr("Firmware version"), device.firmware);
    // Nothing to copy without a serial number: say so to the eye and to assistive technology alike.
    m_copy->setEnabled(!device.serial.isEmpty());

    const QString hint = contentview::devicePanelHint(inUse, m_accessDenied);
    if (m_hint->text() != hint)
        m_hint->setText(hint);
    m_hint->setVisible(!hint.isEmpty());
}

void ContentView::showMessages(const QString &text)
{
    if (m_messages->text() == text)
        return;
    m_messages->setText(text);
    applyMessageTabStop();
}

void ContentView::applyMessageTabStop()
{
    // Selectable text is laid out in the label's own document, whose default tab stop (80 px) puts
    // an indented line's text a quarter across the log. The option outlives new text, and the
    // text itself keeps its tabs for copying.
    QTextDocument *document = m_messages->findChild<QTextDocument *>();
    if (!document)
        return;
    const qreal stop
        = QFontMetricsF(m_messages->font()).averageCharWidth() * contentview::messageTabStopChars;
    QTextOption option = document->defaultTextOption();
    if (qFuzzyCompare(option.tabStopDistance(), stop))
        return;
    option.setTabStopDistance(stop);
    document->setDefaultTextOption(option);
}

void ContentView::refreshProgress()
{
    const UpdateProgress p = m_vm.progress();
    m_progressRow->setVisible(p.active);
    if (!p.active)
        return;
    const QString step = translatedStep(p.step).left(maxStepChars);
    m_progressStep->setText(step);
    if (p.percent < 0) {
        // Equal bounds make the bar a busy indicator.
        m_progressBar->setRange(0, 0);
        m_progressBar->setValue(0);
    } else {
        m_progressBar->setRange(0, 100);
        m_progressBar->setValue(qBound(0, p.percent, 100));
    }
    const QString description = contentview::progressDescription(step, p.percent);
    if (m_progressBar->accessibleDescription() != description) {
        m_progressBar->setAccessibleDescription(description);
        QAccessibleEvent event(m_progressBar, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void ContentView::reportRunEnd(const RunOutcome &run)
{
    m_lastOutcome = contentview::updateOutcome(run);
    // Someone looking at the window reads the log; someone elsewhere hears how it ended.
    if (window()->isActiveWindow())
        return;
    m_notifier->notify(m_lastOutcome.summary, m_lastOutcome.body);
}

void ContentView::askAboutBootloader(const BootloaderQuestion &question)
{
    auto *box = new QMessageBox(QMessageBox::Question, tr("Device in update mode"),
        tr("A device in update mode was found at %1. Is it your %2? Its firmware will be replaced.")
            .arg(question.node, QLatin1String(toString(question.type))),
        QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this,
        [this](int result) { m_vm.answerBootloaderQuestion(result == QMessageBox::Yes); });
    m_questionBox = box;
    box->open();
}

void ContentView::askAboutUnsignedImage(const UnsignedImageQuestion &question)
{
    const QString text = question.signer.isEmpty()
        ? tr("The image %1 carries no signature of a key this updater trusts. Flash it anyway? Do this "
             "only with an image you built yourself.")
              .arg(question.file)
        : tr("The image %1 is signed with key %2, which this updater does not trust. Flash it anyway? Do "
             "this only with an image you built yourself.")
              .arg(question.file, question.signer);
    auto *box = new QMessageBox(
        QMessageBox::Warning, tr("Image not signed"), text, QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("unsignedImageQuestion"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this,
        [this](int result) { m_vm.answerUnsignedImage(result == QMessageBox::Yes); });
    m_unsignedBox = box;
    box->open();
}

bool ContentView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_messages && event->type() == QEvent::FontChange)
        applyMessageTabStop();
    // The log's text has the focus: paging keys scroll the area around it.
    if (watched == m_messages && event->type() == QEvent::KeyPress && m_scrollProxy) {
        const auto *key = static_cast<QKeyEvent *>(event);
        QAbstractSlider::SliderAction action = QAbstractSlider::SliderNoAction;
        if (key->key() == Qt::Key_PageUp)
            action = QAbstractSlider::SliderPageStepSub;
        else if (key->key() == Qt::Key_PageDown)
            action = QAbstractSlider::SliderPageStepAdd;
        else if (key->key() == Qt::Key_Home && key->modifiers() & Qt::ControlModifier)
            action = QAbstractSlider::SliderToMinimum;
        else if (key->key() == Qt::Key_End && key->modifiers() & Qt::ControlModifier)
            action = QAbstractSlider::SliderToMaximum;
        if (action != QAbstractSlider::SliderNoAction) {
            m_scrollAnimation->stop();
            m_scrollProxy->triggerAction(action);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ContentView::refreshBootloaderQuestion()
{
    const auto unsignedImage = m_vm.unsignedImageQuestion();
    if (unsignedImage && !m_unsignedAsked) {
        m_unsignedAsked = true;
        askAboutUnsignedImage(*unsignedImage);
    } else if (!unsignedImage) {
        m_unsignedAsked = false;
        if (m_unsignedBox)
            m_unsignedBox->close();
    }
    const BootloaderState boot = m_vm.bootloader();
    if (boot.question && !m_asked) {
        m_asked = true;
        askAboutBootloader(*boot.question);
    } else if (!boot.question) {
        m_asked = false;
        // Dismissed from elsewhere (the run ended) closes it.
        if (m_questionBox)
            m_questionBox->close();
    }
    const bool needed = boot.typeNeeded;
    // Asked afresh each time: nothing preselected from an earlier answer.
    if (!needed && m_bootloaderPicker->currentIndex() != -1) {
        const QSignalBlocker block(m_bootloaderPicker);
        m_bootloaderPicker->setCurrentIndex(-1);
    }
    m_bootloaderRow->setVisible(needed);
}

void ContentView::refreshPicker(const ConnectedDevice &)
{
    const CheckResult &check = m_vm.check();
    QStringList labels;
    labels.reserve(check.images.size());
    for (qsizetype i = 0; i < check.images.size(); ++i) {
        labels << contentview::itemLabel(check.images[i]);
        // Never change the selection while drawing: post it, once, to run after this pass.
        if (i == check.offered && !m_vm.selectionMade.get() && !m_preselectionPending) {
            m_preselectionPending = true;
            const int index = int(i);
            QMetaObject::invokeMethod(
                this,
                [this, index] {
                    m_preselectionPending = false;
                    m_vm.selectedVersionIndex = index;
                    m_vm.selectionMade = true;
                },
                Qt::QueuedConnection);
        }
    }

    const QSignalBlocker block(m_picker);
    if (labels != m_pickerLabels) {
        m_picker->clear();
        m_picker->addItems(labels);
        m_pickerLabels = labels;
    }
    const int selected = m_vm.selectedVersionIndex.get();
    m_picker->setCurrentIndex(selected >= 0 && selected < labels.size() ? selected : -1);
}

void ContentView::copySerial()
{
    auto *mime = new QMimeData;
    mime->setText(m_vm.device().serial);
    QGuiApplication::clipboard()->setMimeData(mime);
}

void ContentView::requestUpdate()
{
    if (m_updatePressed)
        return;
    // Off at once: a second click already queued behind this one finds the button disabled.
    m_updatePressed = true;
    m_update->setEnabled(false);
    // Runs after the press has been handled, so the window keeps drawing.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_updatePressed = false;
            if (!m_vm.updateRunning())
                m_vm.updateSelected();
            scheduleRefresh();
        },
        Qt::QueuedConnection);
}

SupportLogInputs ContentView::supportLogInputs() const
{
    SupportLogInputs in = systemSupportLogInputs();
    const ConnectedDevice device = m_vm.device();
    if (device.type != DeviceTypes::None)
        in.deviceType = QString::fromLatin1(toString(device.type));
    const DeviceTypes bootType = m_vm.bootloader().type;
    if (device.type == DeviceTypes::DFU && bootType != DeviceTypes::None)
        in.deviceType += QStringLiteral(" (") + QString::fromLatin1(toString(bootType)) + QLatin1Char(')');
    in.serial = device.serial;
    in.firmware = device.firmware;
    for (const LogLine &line : m_vm.messageLines())
        in.messages += line.english() + QLatin1Char('\n');
    // The device's own last updates: without a serial number there is no telling whose they are.
    if (!in.serial.isEmpty()) {
        in.history.append(historyColumns());
        for (const HistoryRecord &r : m_vm.history().newestFirst(in.serial, 20))
            in.history.append(historyText(r));
    }
    return in;
}

void ContentView::saveLog()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::homePath();
    const QString suggested = QDir(folder).filePath(defaultSupportLogName(QDateTime::currentDateTime()));
    const QString path = m_chooseLogPath ? m_chooseLogPath(this, suggested)
                                         : QFileDialog::getSaveFileName(this, tr("Save Log"), suggested,
                                             tr("Log files (*.log);;All files (*)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!writeSupportLog(path, composeSupportLog(supportLogInputs()), &error)) {
        diag::line(QStringLiteral("Saving the log to %1 failed: %2").arg(path, error));
        // Not modal to the program: the window keeps following the device meanwhile.
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Save Log"),
            tr("The log could not be saved to %1 (%2). Choose another folder and try again.")
                .arg(QDir::toNativeSeparators(path), error),
            QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("saveLogError"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    diag::line(QStringLiteral("Log saved to ") + path);
    Q_EMIT logSaved(path);
}

void ContentView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Once: a restore from minimised (a show event too) keeps the size and place the user gave it.
    if (!std::exchange(m_windowSetUp, true))
        setUpWindow();
    if (!m_scrollProxy) {
        m_scrollProxy = m_scrollArea->verticalScrollBar();
        m_scrollAnimation->setTargetObject(m_scrollProxy);
        m_scrollAnimation->setPropertyName("value");
        m_scrollAnimation->setDuration(scrollDurationMs);
        m_scrollAnimation->setEasingCurve(QEasingCurve::InOutQuad);
        // The text's new height reaches the bar a layout pass later: follow it while scrolling.
        connect(m_scrollProxy, &QScrollBar::rangeChanged, this, [this](int, int) {
            if (m_followEnd)
                scrollToEnd();
        });
        scrollToEnd();
    }
}

void ContentView::setUpWindow()
{
    QWidget *w = window();
    w->setWindowTitle(contentview::windowTitle(QCoreApplication::applicationVersion()));
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRectF frame = contentview::windowFrame(screen->availableGeometry().size());
        w->resize(frame.size().toSize());
        w->move(frame.topLeft().toPoint());
    }
}

void ContentView::scrollToEnd()
{
    if (!m_scrollProxy)
        return;
    m_followEnd = true;
    m_scrollAnimation->stop();
    m_scrollAnimation->setStartValue(m_scrollProxy->value());
    m_scrollAnimation->setEndValue(m_scrollProxy->maximum());
    m_scrollAnimation->start();
}
