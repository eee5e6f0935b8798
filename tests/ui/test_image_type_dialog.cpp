// The developer's type choice for a local image whose name does not say it: nothing is chosen
// for them, so OK cannot flash a guess.
#include "ImageTypeDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

QPushButton *okButton(ImageTypeDialog &dialog)
{
    return dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
}

TEST(ImageTypeDialog, NothingIsChosenUntilTheDeveloperChooses)
{
    ImageTypeDialog dialog(QStringLiteral("app_dfu.zip"));
    auto *types = dialog.findChild<QComboBox *>(QStringLiteral("imageType"));
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types->currentIndex(), -1);
    EXPECT_EQ(dialog.chosenType(), DeviceTypes::None);
    EXPECT_FALSE(okButton(dialog)->isEnabled());
    EXPECT_FALSE(types->accessibleName().isEmpty());

    for (const auto &[index, type] :
        { std::pair { 1, DeviceTypes::Tessaline }, std::pair { 0, DeviceTypes::Corvellian } }) {
        types->setCurrentIndex(index);
        EXPECT_EQ(dialog.chosenType(), type);
        EXPECT_TRUE(okButton(dialog)->isEnabled());
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
