// The About dialog, and the base of dialogs whose layout follows the
// user-interface language.
#pragma once

#include <QDate>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <cstdint>
#include <functional>
#include <string>

namespace velmoran::wizard {

// The Windows language id of a POSIX locale name ("ar_SA.UTF-8" is 1025);
// 0 for "C", "POSIX" and locales the table does not know.
std::uint16_t LanguageIdOfLocale(const std::string& ALocale);
// The user-interface language of this process, from LC_ALL, LC_MESSAGES
// and LANG (the first that is set).
std::uint16_t GetUILanguage();

// A dialog laid out right to left exactly when the language id is 1025
// (Arabic, Saudi Arabia): the registry override "LCID" of
// \Software\Velmoran, else the user-interface language.
class TMultiForm : public QDialog {
public:
  explicit TMultiForm(QWidget* AOwner);

protected:
  // Reads the language again and sets the layout direction; called before
  // the window is shown.
  void CreateParams();
};

class TAboutDialog final : public TMultiForm {
  Q_OBJECT
public:
  // AWebSite: scheme and host of the vendor's site; ASupportEMail: the
  // support address (either may be empty). AToday dates the notice line.
  TAboutDialog(QWidget* AOwner, std::string AWebSite, std::string ASupportEMail,
               std::function<void(const QString&)> AOpenUrl, QDate AToday = QDate::currentDate());

  // The link behind the support address.
  QString MailLink() const;
  // Packs the error log and hands it to the mail program.
  void SendErrLog();

  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2; // the product information: the site and the support address
  QLabel* lVersion;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* lSite;
  QLabel* l1;
  QLabel* lEMail;
  QPushButton* btnOk;
  QPushButton* btnSendErrLog;

private:
  // The dialog's parts, top to bottom, made by the constructor.
  QGroupBox* MakeProductBox(const QFont& AFont, int AYear);
  QGroupBox* MakeLinksBox();
  QHBoxLayout* MakeButtons();
  // The three lines of a support mail.
  QStringList MailLines() const;
  std::string FWebSite;
  std::string FSupportEMail;
  std::string FVersion;
  std::function<void(const QString&)> FOpenUrl;
};

} // namespace velmoran::wizard
