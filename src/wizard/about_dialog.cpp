/*
 * Builds the About dialog and its base TMultiForm, which lays a dialog out right to left when the
 * language id is 1025, taken from the registry value LCID or else from the locale environment
 * variables. The About dialog stacks a product box, a links box and a button row made by its Make
 * helpers, which also fill the public widget pointers the constructor then wires. Clicks on the
 * site and mail labels go through TClickFilter to AOpenUrl, Ok accepts the dialog, and the send
 * button runs SendErrLog. MailLines supplies both the mailto body and the body of the sent packet.
 */
#include "wizard/about_dialog.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdlib>
#include <map>

#include "common/error_message.h"
#include "common/path_macros.h"
#include "common/registry_utils.h"
#include "common/version.h"
#include "platform/scope_exit.h"
#include "wizard/main_window.h"
#include "wizard/source_sender.h"

namespace velmoran::wizard {
namespace {

constexpr std::uint16_t kArabicSaudiArabia = 1025;

// It only looks like a link, with blue text and a hand cursor; clicks are caught by a TClickFilter
// installed on it.
QLabel* LinkLabel(const QString& AText) {
  auto* label = new QLabel(AText);
  QPalette blue = label->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  label->setPalette(blue);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

// A label that reports its clicks.
class TClickFilter final : public QObject {
public:
  // Parented to the dialog, so it is deleted along with it.
  TClickFilter(QObject* AParent, std::function<void()> AClick) : QObject(AParent), FClick(std::move(AClick)) {}

protected:
  // Calls FClick on every mouse button release and returns false, so the watched label still gets
  // the event.
  bool eventFilter(QObject*, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::MouseButtonRelease) FClick();
    return false;
  }

private:
  std::function<void()> FClick;
};

} // namespace

std::uint16_t LanguageIdOfLocale(const std::string& ALocale) {
  static const std::map<std::string, std::uint16_t> kIds{
      {"ar_SA", 1025}, {"ar_EG", 3073}, {"ar_AE", 14337}, {"cs_CZ", 1029}, {"da_DK", 1030}, {"de_DE", 1031},
      {"el_GR", 1032}, {"en_US", 1033}, {"en_GB", 2057}, {"es_ES", 3082}, {"fi_FI", 1035}, {"fr_FR", 1036},
      {"he_IL", 1037}, {"hu_HU", 1038}, {"it_IT", 1040}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"nl_NL", 1043},
      {"nb_NO", 1044}, {"pl_PL", 1045}, {"pt_BR", 1046}, {"pt_PT", 2070}, {"ro_RO", 1048}, {"ru_RU", 1049},
      {"sv_SE", 1053}, {"tr_TR", 1055}, {"uk_UA", 1058}, {"zh_CN", 2052}, {"zh_TW", 1028},
      // A language alone means its main territory.
      {"ar", 1025}, {"en", 1033}, {"es", 3082}, {"pt", 1046}, {"zh", 2052}};
  // "language_TERRITORY.codeset@modifier": the codeset and modifier do not count.
  std::string name = ALocale.substr(0, ALocale.find_first_of(".@"));
  // An exact match comes first: "pt_BR.UTF-8" gives "pt_BR", which is 1046. Otherwise a two-letter
  // name scans the sorted keys: "de" finds "de_DE", 1031. "C" and "POSIX" match nothing and give
  // 0.
  if (const auto it = kIds.find(name); it != kIds.end()) return it->second;
  // Any other language alone takes its first territory in the table.
  if (name.size() == 2)
    for (const auto& [locale, id] : kIds)
      if (locale.compare(0, 2, name) == 0) return id;
  return 0;
}

// The first variable that is set and non-empty decides, even when the table does not know it:
// LC_ALL=C gives 0 without LANG being read.
std::uint16_t GetUILanguage() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(variable); value && *value) return LanguageIdOfLocale(value);
  return 0;
}

TMultiForm::TMultiForm(QWidget* AOwner) : QDialog(AOwner) { CreateParams(); }

void TMultiForm::CreateParams() {
  std::int64_t language = 0;
  // The registry value comes first; 0 means it is not set, and the environment is asked instead.
  try {
    // Most users have no such value: that is no error worth a log line.
    language = RegistryUtils::GetIntegerValueDef("Software\\Velmoran", "LCID", 0);
    if (language == 0) language = GetUILanguage();
  } catch (...) {
    ReportError(edsSilent, AID_Common_Forms, 1, "[TMultiForm.CreateParams] can not get UILang");
    // On failure the dialog keeps the layout direction it inherits.
    return;
  }
  // The whole value counts: 1025 with a sort id above it is another id.
  setLayoutDirection(language == kArabicSaudiArabia ? Qt::RightToLeft : Qt::LeftToRight);
}

TAboutDialog::TAboutDialog(QWidget* AOwner, std::string AWebSite, std::string ASupportEMail,
                           std::function<void(const QString&)> AOpenUrl, QDate AToday)
    : TMultiForm(AOwner),
      FWebSite(std::move(AWebSite)),
      FSupportEMail(std::move(ASupportEMail)),
      FVersion(GetSelfApplicationVersion()),
      FOpenUrl(std::move(AOpenUrl)) {
  setWindowTitle("About Velmoran");
  // A fixed-size dialog with only a close button in its title bar.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint);
  // The desktop's font, as the rest of the program uses.
  QFont font = QApplication::font();
  font.setBold(false); // stated, so that the labels in the bold group box stay normal
  setFont(font);

  auto* box = new QVBoxLayout(this);
  // The Make helpers set the member pointers (lVersion, Label2, GroupBox2, btnOk and others) that
  // the alignment, sizing and connections below use, so they must run first.
  box->addWidget(MakeProductBox(font, AToday.year()));
  // Stretch 1 gives any extra height to the links box.
  box->addWidget(MakeLinksBox(), 1);
  box->addLayout(MakeButtons());

  // Labels align by their text's direction; right to left, the Latin lines
  // stand at the right edge as well.
  if (layoutDirection() == Qt::RightToLeft)
    for (QLabel* label : {lVersion, Label2}) label->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);

  // isVisibleTo is used because the dialog is not shown yet, so isVisible would be false. The
  // height is 290 with the links box and 180 without it.
  setFixedSize(603, GroupBox2->isVisibleTo(this) ? 290 : 290 - 110);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnSendErrLog, &QPushButton::clicked, this, &TAboutDialog::SendErrLog);
  // With no FOpenUrl, clicks on the labels do nothing.
  lSite->installEventFilter(new TClickFilter(this, [this] {
    if (FOpenUrl) FOpenUrl(QString::fromStdString(FWebSite) + "/undelete.html");
  }));
  lEMail->installEventFilter(new TClickFilter(this, [this] {
    if (FOpenUrl) FOpenUrl(MailLink());
  }));
}

// The product's name, version and copyright.
QGroupBox* TAboutDialog::MakeProductBox(const QFont& AFont, int AYear) {
  // The group box title is bold; its labels get AFont explicitly, because they would otherwise
  // take the box's bold font.
  GroupBox1 = new QGroupBox(" Velmoran ");
  QFont bold = AFont;
  bold.setBold(true);
  GroupBox1->setFont(bold);
  auto* product = new QVBoxLayout(GroupBox1);
  product->setContentsMargins(20, 10, 10, 10);
  lVersion = new QLabel(QString::fromStdString("Version : " + FVersion));
  lVersion->setFont(AFont);
  // With AToday in 2026 this reads "2024-2026".
  Label2 = new QLabel(QString("Copyright \u00A9 2024-%1 The Velmoran developers").arg(AYear));
  Label2->setFont(AFont);
  product->addWidget(lVersion);
  product->addWidget(Label2);
  return GroupBox1;
}

// The site and the support address, each shown only when it is set.
QGroupBox* TAboutDialog::MakeLinksBox() {
  auto* info = new QGroupBox("Product information ");
  auto* infoBox = new QVBoxLayout(info);
  infoBox->setContentsMargins(20, 10, 10, 10);
  // A caption and its link on one line.
  const auto addLine = [infoBox](QLabel* ACaption, QLabel* ALink) {
    auto* line = new QHBoxLayout;
    line->addWidget(ACaption);
    line->addSpacing(10);
    line->addWidget(ALink);
    line->addStretch();
    infoBox->addLayout(line);
  };
  Label3 = new QLabel("Site: ");
  lSite = LinkLabel(QString::fromStdString(FWebSite));
  addLine(Label3, lSite);
  l1 = new QLabel("Tech. support:");
  lEMail = LinkLabel(QString::fromStdString(FSupportEMail));
  addLine(l1, lEMail);
  infoBox->addStretch();
  // Without an address its line is not shown.
  Label3->setVisible(!FWebSite.empty());
  lSite->setVisible(!FWebSite.empty());
  l1->setVisible(!FSupportEMail.empty());
  lEMail->setVisible(!FSupportEMail.empty());
  // Nor, without either, the box that would hold them.
  GroupBox2 = info;
  info->setVisible(!FWebSite.empty() || !FSupportEMail.empty());
  return info;
}

QHBoxLayout* TAboutDialog::MakeButtons() {
  auto* buttons = new QHBoxLayout;
  btnSendErrLog = new QPushButton("Send err.log file");
  btnSendErrLog->setFixedSize(155, 31);
  btnOk = new QPushButton("Ok");
  btnOk->setFixedSize(92, 31);
  // As the default button, Ok is pressed by Enter.
  btnOk->setDefault(true);
  buttons->addWidget(btnSendErrLog);
  buttons->addStretch();
  buttons->addWidget(btnOk);
  return buttons;
}

QStringList TAboutDialog::MailLines() const {
  return {"Program: [Velmoran]", QString::fromStdString("Version: [" + FVersion + "]"),
          "Problem description: <describe your problem detailed here, do not hesitate to include screenshots>"};
}

QString TAboutDialog::MailLink() const {
  QStringList encoded;
  // Each line is percent-encoded on its own and joined with %0A, a newline in the body. The
  // address keeps '@' unencoded, so "a b@c" becomes "a%20b@c".
  for (const QString& line : MailLines()) encoded << QString::fromLatin1(QUrl::toPercentEncoding(line));
  return "mailto:" + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(FSupportEMail), "@")) +
         "?body=" + encoded.join("%0A");
}

void TAboutDialog::SendErrLog() {
  try {
    const std::string log = DataFolder() + "/Err.log";
    // A missing log is reported and the method returns before the cursor or button is touched.
    if (!QFileInfo::exists(QString::fromStdString(log))) {
      if (TVelmoranApplication::ErrorBoxHook)
        TVelmoranApplication::ErrorBoxHook("The err.log file are absent.");
      else
        QMessageBox::critical(this, "Error", "The err.log file are absent.");
      return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    btnSendErrLog->setEnabled(false);
    // Restores the button and cursor on return and while an exception unwinds, before the catch
    // handlers show anything.
    TScopeExit restore([this] {
      btnSendErrLog->setEnabled(true);
      QApplication::restoreOverrideCursor();
    });
    auto packet = SourceSender::CreatePacket();
    // AddFiles is given the log's folder, everything before the last '/'.
    packet->AddItem("err.log file of Velmoran").AddFiles(log.substr(0, log.rfind('/')), "err.log");
    SourceSender::SendPacket(*packet, FSupportEMail, "err.log file of Velmoran", MailLines().join("\r\n").toStdString());
  } catch (const std::exception& e) {
    ReportError(edsSilent, AID_Common_Forms, 1, "[TfAbout.btnSendErrLogClick]");
    // Said to the person too: nothing opened, and the log is where it was.
    ShowPlainMessage(this, QString("The error log could not be handed to a mail program (%1). Make sure one is set "
                                   "up, or send the file %2 yourself%3.")
                               .arg(QString::fromStdString(e.what()).trimmed(),
                                    QString::fromStdString(DataFolder() + "/Err.log"),
                                    FSupportEMail.empty() ? QString()
                                                          : " to " + QString::fromStdString(FSupportEMail)));
  } catch (...) {
    // Other exceptions are only logged; the person is shown nothing.
    ReportError(edsSilent, AID_Common_Forms, 1, "[TfAbout.btnSendErrLogClick]");
  }
}

} // namespace velmoran::wizard
