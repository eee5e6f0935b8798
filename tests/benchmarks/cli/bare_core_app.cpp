// The floor for the command line's start: a Qt Core program that makes its application object,
// prints one line and exits.
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::puts("bare 1.0");
    return 0;
}
