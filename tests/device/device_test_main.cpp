// GoogleTest main with a Qt application object: the device link posts its events to the
// thread's event loop, which the tests spin with drain()/QTest::qWaitFor.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
