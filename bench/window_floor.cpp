// The floor of the window's start: a bare Qt Widgets program with a window of the same size and the
// same fonts (Verdana 8, bold, and Courier New 8), nothing else. It ends when its window is closed.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Floor"));
  window.resize(592, 515);
  auto* layout = new QVBoxLayout(&window);
  QFont verdana(QStringLiteral("Verdana"), 8);
  QFont bold = verdana;
  bold.setBold(true);
  QFont courier(QStringLiteral("Courier New"), 8);
  for (const QFont& font : {bold, verdana, courier}) {
    auto* label = new QLabel(QStringLiteral("Account User Password 0123456789"), &window);
    label->setFont(font);
    layout->addWidget(label);
  }
  layout->addStretch();
  window.show();
  return QApplication::exec();
}
