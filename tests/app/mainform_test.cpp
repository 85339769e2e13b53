// The window as it is built and shown: its controls, the Simple SMS state, the time stamps by locale,
// and the error box for a failure that escapes a handler.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/credential_dialog.h"
#include "app/dialogs.h"
#include "app/trovik_mainform.h"
#include "tests/app/app_fixtures.h"

using trovik::app::TTrovik_MainForm;
using trovik::test::FakeDialogs;

// Drives a real TTrovik_MainForm through Qt Test, with a FakeDialogs in place of the message
// boxes. Qt Test calls init before each test function, and before each row of a data-driven one,
// so every run starts with a newly built, visible window that cleanup then destroys. The tests
// find widgets by object name through Control, act on them with synthesized keys and clicks or
// direct calls, and compare the resulting widget state. A slot ending in _data fills the rows that
// the slot of the same name fetches. The test of the close question leaves the fake aside and
// answers a real QMessageBox from a timer.
class MainFormTest : public QObject {
  Q_OBJECT

 private:
  // The form is built on a reference to this object and still calls it later, so it must outlive
  // form_. Members are destroyed in reverse order, so this one has to stay declared first.
  std::unique_ptr<FakeDialogs> dialogs_;
  std::unique_ptr<TTrovik_MainForm> form_;

  // Searches the whole widget tree below the form, so a control inside a group box is found too. T
  // narrows the match: the right name on a widget of another class counts as missing. qFatal ends
  // the program, so callers use the result without a null check.
  template <typename T = QWidget>
  T* Control(const char* name) {
    T* control = form_->findChild<T*>(QString::fromLatin1(name));
    if (control == nullptr) qFatal("no control %s", name);
    return control;
  }

 private slots:
  void init() {
    dialogs_ = std::make_unique<FakeDialogs>();
    form_ = std::make_unique<TTrovik_MainForm>(*dialogs_);
    form_->show();
    // Focus, geometry and screen checks need a window that is really on screen; show() alone only
    // asks for it.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }
  void cleanup() {
    // The form goes first because it refers to the dialogs.
    form_.reset();
    dialogs_.reset();
  }

  void controlsHaveTheirNamesPlacesAndCaptions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    // The name serves both as row tag and as first column, so a failure report names the control.
    auto row = [](const char* name, const char* parent, QRect geometry, const char* caption) {
      QTest::newRow(name) << QString(name) << QString(parent) << geometry << QString::fromUtf8(caption);
    };
    row("Label1", "GroupBox1", {26, 16, 26, 13}, "User");
    row("User_Edit", "GroupBox1", {24, 32, 249, 21}, "");
    row("Label2", "GroupBox1", {24, 59, 54, 13}, "Password");
    row("Pw_Edit", "GroupBox1", {24, 75, 249, 21}, "");
    row("Label7", "GroupBox1", {290, 16, 90, 13}, "current Balance");
    row("Status_Panel", "GroupBox1", {288, 32, 121, 24}, "n/a");
    row("Test_Button", "GroupBox1", {416, 31, 75, 25}, "GET");
    row("Label8", "GroupBox1", {290, 59, 60, 13}, "Gateway");
    row("Gateway_Combo", "GroupBox1", {288, 75, 203, 21}, "Sandbox");
    row("Label3", "GroupBox2", {26, 13, 175, 13}, "Recipients (comma separated)");
    row("Rec_Memo", "GroupBox2", {24, 29, 432, 34}, "");
    row("Label4", "GroupBox2", {26, 67, 44, 13}, "Caption");
    row("Caption_Edit", "GroupBox2", {24, 83, 216, 21}, "");
    row("Label6", "GroupBox2", {249, 67, 41, 13}, "Sender");
    row("Sender_Edit", "GroupBox2", {247, 83, 206, 21}, "");
    row("Label5", "GroupBox2", {27, 107, 49, 13}, "Message");
    row("Msg_Memo", "GroupBox2", {24, 121, 432, 95}, "");
    row("Simple_CB", "GroupBox2", {472, 160, 97, 17}, "Simple SMS");
    row("Send_Button", "GroupBox2", {472, 184, 105, 25}, "SEND");
    // The boxes stack without a gap: the first ends at 104, where the second begins, and 104 + 225
    // = 329 is where the log starts in the resize tests.
    row("GroupBox1", "Trovik_MainForm", {0, 0, 592, 104}, "Account");
    row("GroupBox2", "Trovik_MainForm", {0, 104, 592, 225}, "SMS");
  }
  void controlsHaveTheirNamesPlacesAndCaptions() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    // The temporary byte array lives until the end of the full expression, so the pointer stays
    // valid during the call.
    QWidget* control = Control(name.toLatin1().constData());
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
    // Each class keeps its visible text behind a different accessor, and no class tested here
    // derives from another, so one cast at most succeeds. QAbstractButton covers both the push
    // buttons and the check box. The text stays empty if none matches, which equals an expected
    // "".
    QString text;
    if (auto* label = qobject_cast<QLabel*>(control)) text = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) text = edit->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) text = memo->toPlainText();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) text = button->text();
    if (auto* box = qobject_cast<QGroupBox*>(control)) text = box->title();
    if (auto* combo = qobject_cast<QComboBox*>(control)) text = combo->currentText();
    QCOMPARE(text, caption);
  }

  void windowFontsColoursAndFixedWidth() {
    QCOMPARE(form_->windowTitle(), QString("Trovik Test"));
    // Equal minimum and maximum are what fix the width; the height stays free.
    QCOMPARE(form_->minimumWidth(), 592);
    QCOMPARE(form_->maximumWidth(), 592);
    QVERIFY(!(form_->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form_->windowFlags() & Qt::WindowMinimizeButtonHint);
    // family() gives the requested name, not the font the system substitutes, so this holds on a
    // machine without that font.
    QCOMPARE(form_->font().family(), QString("MS Sans Serif"));

    for (const char* name :
         {"Label1", "Label2", "Label3", "Label4", "Label5", "Label6", "Label7", "Label8"}) {
      auto* label = Control<QLabel>(name);
      QCOMPARE(label->font().family(), QString("Verdana"));
      // pointSize() is -1 for a font sized in pixels, so this also requires the size to be set in
      // points.
      QCOMPARE(label->font().pointSize(), 8);
      QCOMPARE(label->palette().color(label->foregroundRole()), QColor(0, 0, 128));
    }
    for (const char* name : {"GroupBox1", "GroupBox2"}) {
      auto* box = Control<QGroupBox>(name);
      QVERIFY(box->font().bold());
      QCOMPARE(box->palette().color(QPalette::WindowText), QColor(128, 0, 0));
    }
    for (const char* name : {"User_Edit", "Pw_Edit", "Caption_Edit", "Sender_Edit", "Rec_Memo", "Msg_Memo"}) {
      QWidget* edit = Control(name);
      QCOMPARE(edit->font().family(), QString("Verdana"));
      QCOMPARE(edit->palette().color(QPalette::Text), QColor(Qt::black));
    }
    QCOMPARE(Control<QLineEdit>("Pw_Edit")->echoMode(), QLineEdit::Password);

    auto* panel = Control<QLabel>("Status_Panel");
    QCOMPARE(panel->frameShadow(), QFrame::Sunken);
    // Without this flag a plain label does not paint its own background colour, and the palette
    // entry checked next would have no visible effect.
    QVERIFY(panel->autoFillBackground());
    QCOMPARE(panel->palette().color(panel->backgroundRole()), QColor(55, 55, 55));
    QCOMPARE(panel->palette().color(panel->foregroundRole()), QColor(192, 192, 192));
    QVERIFY(panel->font().bold());
    // With the default AutoText a status that looks like markup would be rendered as rich text
    // instead of being shown literally.
    QCOMPARE(panel->textFormat(), Qt::PlainText);

    auto* log = Control<QPlainTextEdit>("Log_Memo");
    QVERIFY(log->isReadOnly());
    // Read-only must not rule out selecting text with the mouse, which is needed to copy from the
    // log.
    QVERIFY(log->textInteractionFlags() & Qt::TextSelectableByMouse);
    QCOMPARE(log->font().family(), QString("Courier New"));
    QCOMPARE(log->palette().color(QPalette::Base), QColor(255, 251, 240));
    QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    for (const char* name : {"Rec_Memo", "Msg_Memo"}) {
      QCOMPARE(Control<QPlainTextEdit>(name)->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
      QCOMPARE(Control<QPlainTextEdit>(name)->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    }

    // A buddy is the widget that takes the focus when its label's shortcut is pressed. Label7 and
    // Label8 are not in this table.
    const std::pair<const char*, const char*> buddies[] = {
        {"Label1", "User_Edit"},    {"Label2", "Pw_Edit"},  {"Label3", "Rec_Memo"},
        {"Label4", "Caption_Edit"}, {"Label5", "Msg_Memo"}, {"Label6", "Sender_Edit"}};
    for (auto [label, edit] : buddies) QCOMPARE(Control<QLabel>(label)->buddy(), Control(edit));
  }

  void tabOrderRunsAccountLogMessage() {
    const QStringList expected = {"User_Edit",   "Pw_Edit",     "Test_Button",  "Gateway_Combo",
                                  "Log_Memo",    "Rec_Memo",    "Caption_Edit", "Msg_Memo",
                                  "Sender_Edit", "Send_Button", "Simple_CB"};
    QStringList seen;
    QWidget* widget = Control("User_Edit");
    for (int i = 0; i < expected.size(); ++i) {
      seen << widget->objectName();
      // The focus chain is a ring through all widgets of the window, including labels and inner
      // parts that Tab does not stop at. The loop skips whatever lacks the TabFocus bit, is
      // disabled or has no name. It ends at the latest back at User_Edit, which meets all three
      // conditions.
      do widget = widget->nextInFocusChain();
      while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isEnabled() ||
             widget->objectName().isEmpty());
    }
    QCOMPARE(seen, expected);
    // Tab from the last control of the account box reaches the log.
    Control("Gateway_Combo")->setFocus();
    // The walk above only reads the chain; this sends a real key, so it also shows that the combo
    // box lets Tab through.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), Control("Log_Memo"));
  }

  void shownWindowIsEmptyCentredAndFocusedOnUser() {
    for (const char* name : {"User_Edit", "Pw_Edit", "Caption_Edit", "Sender_Edit"})
      QVERIFY2(Control<QLineEdit>(name)->text().isEmpty(), name);
    for (const char* name : {"Rec_Memo", "Msg_Memo", "Log_Memo"})
      QVERIFY2(Control<QPlainTextEdit>(name)->toPlainText().isEmpty(), name);
    QCOMPARE(form_->Log().LineCount(), 0);
    QVERIFY(!Control<QCheckBox>("Simple_CB")->isChecked());
    QVERIFY(Control("Caption_Edit")->isEnabled());
    QVERIFY(Control("Sender_Edit")->isEnabled());
    QCOMPARE(Control("Caption_Edit")->palette().color(QPalette::Base), QColor(Qt::white));
    // Asks the form rather than QApplication, so the answer does not depend on the window being
    // the active one.
    QCOMPARE(form_->focusWidget(), Control("User_Edit"));
    // Centred as placed, before the desktop adds its frame.
    const QRect area = form_->screen()->availableGeometry();
    // The width the desktop adds around the window, used below as the tolerance for how far
    // decoration may shift it.
    const int frame = form_->frameGeometry().width() - form_->width();
    // The extra pixel covers integer rounding. On an area 1365 wide the centre is 682, while a 592
    // wide window at x = 386 has its centre at 681.
    QVERIFY(qAbs(form_->geometry().center().x() - area.center().x()) <= frame + 1);
    QVERIFY(qAbs(form_->geometry().center().y() - area.center().y()) <= frame + 1);
  }

  void simpleSmsGreysOutCaptionAndSenderAndKeepsTheirText() {
    auto* simple = Control<QCheckBox>("Simple_CB");
    auto* caption = Control<QLineEdit>("Caption_Edit");
    auto* sender = Control<QLineEdit>("Sender_Edit");
    QTest::keyClicks(caption, "Weekly news");
    QTest::keyClicks(sender, "Mr. Test");

    // x = 8 aims at the indicator at the left end of the check box instead of the middle of the
    // widget.
    QTest::mouseClick(simple, Qt::LeftButton, {}, QPoint(8, simple->height() / 2));
    QVERIFY(simple->isChecked());
    for (QLineEdit* edit : {caption, sender}) {
      QVERIFY(!edit->isEnabled());
      // Both colour groups are checked, so grey set for the Disabled group alone would not pass.
      QCOMPARE(edit->palette().color(QPalette::Disabled, QPalette::Base), QColor(234, 234, 234));
      QCOMPARE(edit->palette().color(QPalette::Active, QPalette::Base), QColor(234, 234, 234));
    }
    QCOMPARE(caption->text(), QString("Weekly news"));
    QCOMPARE(sender->text(), QString("Mr. Test"));

    QTest::mouseClick(simple, Qt::LeftButton, {}, QPoint(8, simple->height() / 2));
    QVERIFY(!simple->isChecked());
    for (QLineEdit* edit : {caption, sender}) {
      QVERIFY(edit->isEnabled());
      QCOMPARE(edit->palette().color(QPalette::Base), QColor(Qt::white));
    }
    // Set by code, the state applies as well.
    simple->setChecked(true);
    QVERIFY(!caption->isEnabled());
    QCOMPARE(caption->text(), QString("Weekly news"));
  }

  void resizingChangesOnlyTheHeightAndTheLogTakesIt() {
    auto* log = Control("Log_Memo");
    form_->resize(800, 700);
    // The window system may apply a new size later, so the check retries until it holds or times
    // out. The requested 800 is cut to the maximum width of 592.
    QTRY_COMPARE(form_->height(), 700);
    QCOMPARE(form_->width(), 592);
    // The log takes what the boxes leave: 700 - 329 = 371 pixels.
    QCOMPARE(log->geometry(), QRect(0, 329, 592, 700 - 329));
    QCOMPARE(Control("GroupBox2")->geometry(), QRect(0, 104, 592, 225));
  }

  void theWindowGoesAsLowAsItsGroupBoxes() {
    form_->resize(592, 100);
    // The requested 100 is raised to 329, the height of both boxes together (104 + 225), which
    // leaves the log nothing.
    QTRY_COMPARE(form_->height(), 329);
    QCOMPARE(Control("Log_Memo")->height(), 0);
    QCOMPARE(Control("GroupBox2")->geometry(), QRect(0, 104, 592, 225));
  }

  // The boxes as drawn: each caption stands on the box's top frame line, inside the box's left edge,
  // and the line runs above the first labels rather than through them.
  void groupBoxCaptionsStandOnTheirFrameLinesInsideTheBox_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("first_label");
    QTest::newRow("Account") << "GroupBox1"
                             << "Label1";
    QTest::newRow("SMS") << "GroupBox2"
                         << "Label3";
  }
  void groupBoxCaptionsStandOnTheirFrameLinesInsideTheBox() {
    QFETCH(QString, box);
    QFETCH(QString, first_label);
    QWidget* group = Control(box.toLatin1().constData());
    // grab() renders the widget into a pixmap, so the checks look at drawn pixels, not at
    // properties.
    const QImage image = group->grab().toImage();
    // For a 592 pixel wide image this is column 572. In GroupBox1 the controls end at 491.
    const QColor background = image.pixelColor(image.width() - 20, image.height() / 2);
    // The top frame line: the first row that differs from the background near the right edge, where
    // no control stands.
    int line = -1;
    for (int y = 0; y < image.height() && line < 0; ++y)
      if (image.pixelColor(image.width() - 20, y) != background) line = y;
    QVERIFY(line >= 0);
    // The labels start at y = 16 in GroupBox1 and y = 13 in GroupBox2, so the line has to lie
    // above those rows.
    QVERIFY2(line < Control(first_label.toLatin1().constData())->y(), qPrintable(QString::number(line)));
    // The caption is the only red-dominated text in the box.
    QRect caption;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // The caption colour (128, 0, 0) passes by a wide margin, and the navy labels and greys do
        // not. The margin of 40 still admits smoothed edges: half caption on a 240 grey is (184,
        // 120, 120), a lead of 64, while a quarter is (212, 180, 180), a lead of 32, and is left
        // out. Each hit widens the bounding rectangle, which stays empty if nothing is red.
        if (c.red() > c.green() + 40 && c.red() > c.blue() + 40) caption |= QRect(x, y, 1, 1);
      }
    }
    QVERIFY(!caption.isEmpty());
    QVERIFY2(caption.left() >= 6, qPrintable(QString::number(caption.left())));
    // The line must cross the caption's height, not run above or below it.
    QVERIFY(caption.top() <= line && caption.bottom() >= line);
  }

  void stampsFollowTheLocaleAndItsChanges() {
    const QByteArray saved = qgetenv("LC_ALL");
    form_->SetClock([] { return QDateTime(QDate(2006, 12, 21), QTime(14, 5, 9)); });
    qputenv("LC_ALL", "de_DE.UTF-8");
    // Changing the environment sends no event by itself, so the test delivers the one that makes
    // the form read the locale again.
    QEvent change(QEvent::LocaleChange);
    QApplication::sendEvent(form_.get(), &change);
    form_->AddLog("de");
    qputenv("LC_ALL", "en_US.UTF-8");
    QApplication::sendEvent(form_.get(), &change);
    form_->AddLog("us");
    // Only the clock changes here, so the US format from the last event still applies and hour 0
    // has to appear as 12 AM.
    form_->SetClock([] { return QDateTime(QDate(2006, 12, 21), QTime(0, 30, 0)); });
    form_->AddLog("night");
    // Restored before the comparison because QCOMPARE returns from the function on failure and
    // would leave the changed locale to later tests.
    qputenv("LC_ALL", saved);
    QCOMPARE(Control<QPlainTextEdit>("Log_Memo")->toPlainText(),
             QString("14:05:09 : de\n2:05:09 PM : us\n12:30:00 AM : night\n"));
  }

  void segmentsLabelCountsTheMessageForTheRecipients() {
    auto* segments = Control<QLabel>("Segments_Label");
    QCOMPARE(segments->accessibleName(),
             QString::fromUtf8("0 chars · GSM 7-bit · 1 segment · no recipients"));
    QTest::keyClicks(Control("Rec_Memo"), "+4917012345,+4917098765, +4915112345");
    QTest::keyClicks(Control("Msg_Memo"), QString(42, QLatin1Char('x')));
    QCOMPARE(segments->toolTip(), QString::fromUtf8("42 chars · GSM 7-bit · 1 segment × 3 = 3 SMS"));
    // The euro sign belongs to the GSM 7-bit extension table and takes two septets, yet the label
    // counts it as one character. The encoding stays and 44 septets fit one segment of 160.
    Control<QPlainTextEdit>("Msg_Memo")->insertPlainText(QString::fromUtf8("€"));
    QCOMPARE(segments->toolTip(), QString::fromUtf8("43 chars · GSM 7-bit · 1 segment × 3 = 3 SMS"));
    // This letter is not in the GSM alphabet, so the whole message changes to UCS-2. One segment
    // then holds 70 characters, and 44 still fit.
    Control<QPlainTextEdit>("Msg_Memo")->insertPlainText(QString::fromUtf8("ж"));
    QCOMPARE(segments->toolTip(), QString::fromUtf8("44 chars · UCS-2 · 1 segment × 3 = 3 SMS\n"
                                                    "UCS-2 because of: “ж” U+0436"));
    // The accessible name leaves out the reason for UCS-2, which only the tool tip gives.
    QCOMPARE(segments->accessibleName(), QString::fromUtf8("44 chars · UCS-2 · 1 segment × 3 = 3 SMS"));
    QCOMPARE(segments->text(), QString::fromUtf8("44 chars\nUCS-2\n1 segment × 3\n= 3 SMS"));
    // Every row fits the column.
    for (const QString& row : segments->text().split('\n'))
      QVERIFY2(segments->fontMetrics().horizontalAdvance(row) <= segments->width(), qPrintable(row));
    QVERIFY(segments->geometry().right() < 592 && segments->geometry().bottom() < Control("Simple_CB")->y());
  }

  void errorBoxTextAddsAPeriodAfterLettersAndDigits_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "In /x kann nicht geschrieben werden"
                            << "In /x kann nicht geschrieben werden.";
    QTest::newRow("digit") << "Code 500"
                           << "Code 500.";
    QTest::newRow("period") << "Done."
                            << "Done.";
    // From here the rows pin the rule to the character code of the last character: '!' (0x21) and
    // ')' (0x29) lie below '.' (0x2E) and get no period, while '/' (0x2F) lies above it and does.
    QTest::newRow("exclamation sorts before") << "Stop!"
                                              << "Stop!";
    QTest::newRow("parenthesis sorts before") << "(x)"
                                              << "(x)";
    QTest::newRow("slash sorts after") << "a/"
                                       << "a/.";
    QTest::newRow("umlaut") << QString::fromUtf8("Größe") << QString::fromUtf8("Größe.");
    // There is no last character to look at, and a lone period must not appear.
    QTest::newRow("empty") << ""
                           << "";
  }
  void errorBoxTextAddsAPeriodAfterLettersAndDigits() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(trovik::app::ErrorBoxText(message), shown);
  }

  void aFailureThatEscapesAHandlerShowsTheErrorBoxAndTheWindowStaysUsable() {
    // The message is UTF-8 inside a std::exception, so the expected umlaut below also shows that
    // it is decoded as UTF-8.
    dialogs_->on_save = [] { throw std::runtime_error("Der Datenträger ist nicht bereit"); };
    // trigger() runs the handler synchronously. The test gets past this line only if the exception
    // is caught on the way.
    form_->SaveLog_Action->trigger();
    // Checked before errors[0] is read, since a failed QCOMPARE leaves the function.
    QCOMPARE(dialogs_->errors.size(), std::size_t{1});
    QCOMPARE(dialogs_->errors[0].caption, QString("Trovik Test"));
    QCOMPARE(dialogs_->errors[0].text, QString::fromUtf8("Der Datenträger ist nicht bereit."));
    QVERIFY(form_->isVisible());
    QTest::mouseClick(Control("Simple_CB"), Qt::LeftButton, {}, QPoint(8, 8));
    QVERIFY(!Control("Caption_Edit")->isEnabled());
  }

  // The box after a second failed save, as the person sees it: one language, the question included.
  void closeWithoutSavingBoxSpeaksTheLanguageOfItsMessage() {
    QString text;
    QStringList buttons;
    bool answered = false;
    QTimer poll;
    // AskCloseWithoutSaving blocks in the box's own event loop, so the answer has to come from a
    // timer that is already running. Ticks before the box appears find no modal widget and return;
    // the flag stops a later tick from answering twice.
    connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || answered) return;
      text = box->text();
      // Texts are copied before the click, because the box may be gone once the call returns.
      for (QAbstractButton* button : box->buttons()) buttons << button->text();
      answered = true;
      box->button(QMessageBox::Yes)->click();
    });
    poll.start(10);
    const bool close = trovik::app::DesktopDialogs().AskCloseWithoutSaving(
        form_.get(), "Trovik Test", QString::fromUtf8("In /x/trovik.ini kann nicht geschrieben werden."));
    QVERIFY(answered);
    QVERIFY(close);
    QCOMPARE(text, QString::fromUtf8("In /x/trovik.ini kann nicht geschrieben werden.\n\n"
                                     "Ohne Speichern der Einstellungen schließen?"));
    // Button order depends on the platform's style, so the texts are sorted before comparing. The
    // ampersand marks the shortcut letter.
    buttons.sort();
    QCOMPARE(buttons, QStringList({"&Ja", "&Nein"}));
  }

  void credentialDialogMasksThePasswordAndGivesWhatWasTyped() {
    // The dialog is built but never shown: modality, parent and echo mode must be in place from
    // construction, and the keys go straight to the edits.
    trovik::app::CredentialDialog dialog(form_.get(), trovik::soap::AuthTarget::Proxy,
                                         "http://gw.example/send.asmx");
    QCOMPARE(dialog.parentWidget(), form_.get());
    QVERIFY(dialog.isModal());
    auto* user = dialog.findChild<QLineEdit*>("CredentialUser_Edit");
    auto* password = dialog.findChild<QLineEdit*>("CredentialPw_Edit");
    QVERIFY(user != nullptr && password != nullptr);
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QVERIFY(dialog.findChild<QLabel*>("Credential_Label")->text().contains("proxy"));
    QTest::keyClicks(user, "gate");
    QTest::keyClicks(password, "keeper");
    QCOMPARE(dialog.Entered().user, std::string("gate"));
    QCOMPARE(dialog.Entered().password, std::string("keeper"));
  }

  void programMetadata() {
    QCOMPARE(QString(TROVIK_FILE_VERSION), QString("1.0.1.0"));
    QCOMPARE(QString(TROVIK_PRODUCT_VERSION), QString("1.0"));
    // A path starting with ":/" is read from the Qt resources linked into the executable, not from
    // disk.
    QVERIFY(!QIcon(":/trovik-test/MAINICON.png").isNull());
  }
};

// Supplies main() with a QApplication, which widgets need, and runs the private slots. The moc
// output is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
