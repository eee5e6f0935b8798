/*
 * Asks for a device type with a combo box in a modal dialog. Each entry carries its type as item
 * data, which chosenType reads back from the current entry. The accept button stays disabled until
 * an entry is picked, and ask wraps the whole exchange for callers.
 */
#include "ImageTypeDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ImageTypeDialog::ImageTypeDialog(const QString &fileName, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("imageTypeDialog"));
    setWindowTitle(tr("Image Type"));
    auto *label = new QLabel(
        tr("The name of %1 does not say which device it is for. Choose the device type:").arg(fileName),
        this);
    label->setWordWrap(true);
    m_types = new QComboBox(this);
    m_types->setObjectName(QStringLiteral("imageType"));
    m_types->setAccessibleName(tr("Device type of the image"));
    m_types->setPlaceholderText(tr("Choose…"));
    for (const DeviceKind &kind : devicekinds::products())
        m_types->addItem(QString::fromLatin1(QByteArrayView(kind.displayName)), static_cast<int>(kind.type));
    // Must follow the filling loop, since adding items to an empty combo box can select the first
    // one. The placeholder shows only at index -1.
    m_types->setCurrentIndex(-1);
    label->setBuddy(m_types);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setText(tr("Flash"));
    // Set by hand, because the connection below reports only later changes of the index.
    m_ok->setEnabled(false);
    connect(
        m_types, &QComboBox::currentIndexChanged, this, [this](int index) { m_ok->setEnabled(index >= 0); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(m_types);
    layout->addWidget(buttons);
}

DeviceTypes ImageTypeDialog::chosenType() const
{
    return m_types->currentIndex() < 0 ? DeviceTypes::None
                                       : static_cast<DeviceTypes>(m_types->currentData().toInt());
}

std::optional<DeviceTypes> ImageTypeDialog::ask(const QString &fileName, QWidget *parent)
{
    ImageTypeDialog dialog(fileName, parent);
    // None is treated like a cancel, so a caller that receives a value never has to check for it.
    if (dialog.exec() != QDialog::Accepted || dialog.chosenType() == DeviceTypes::None)
        return std::nullopt;
    return dialog.chosenType();
}
