#pragma once

// Developer mode: asks which device a local image file is for when its name does not say it.
// Nothing is preselected, so a hurried OK cannot flash the wrong kind of image.

#include "DeviceKinds.h"

#include <QDialog>
#include <optional>

class QComboBox;
class QPushButton;

class ImageTypeDialog : public QDialog {
    Q_OBJECT
public:
    explicit ImageTypeDialog(const QString &fileName, QWidget *parent = nullptr);

    // None until the user has chosen.
    DeviceTypes chosenType() const;

    // Shows the dialog; the type chosen, or nullopt when cancelled.
    static std::optional<DeviceTypes> ask(const QString &fileName, QWidget *parent);

private:
    QComboBox *m_types = nullptr;
    QPushButton *m_ok = nullptr;
};
