#include <QCoreApplication>

#include <gtest/gtest.h>

// The services run inside a Qt application in production; the tests do too.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
