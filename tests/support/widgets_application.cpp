// Linked into the tests of widgets (orv_add_test WIDGETS): their application can show windows.
#include <memory>

#include <QApplication>

namespace orv::test {

std::unique_ptr<QCoreApplication> makeTestApplication(int& argc, char** argv) {
    return std::make_unique<QApplication>(argc, argv);
}

}  // namespace orv::test
