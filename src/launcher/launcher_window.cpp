#include "launcher/launcher_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslSocket>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error_message.h"
#include "common/registry_utils.h"
#include "common/version.h"
#include "platform/target_files.h"

extern char** environ;

namespace velmoran::launcher {
namespace {

constexpr int kTimeoutMs = 3000;

std::string Quoted(const std::string& AText) { return "\"" + AText + "\""; }

// The whole file when it is no larger than the bound.
std::optional<QByteArray> ReadBounded(const std::string& APath, std::int64_t AMaxBytes) {
  QFile file(QString::fromStdString(APath));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray data = file.read(AMaxBytes + 1);
  if (data.size() > AMaxBytes) return std::nullopt;
  return data;
}

// Writes a file of the data folder under a plain name: the folder's old file
// of that name goes first, the new one is created (never through a link)
// with the given mode, and only a complete write counts.
void WriteDataFile(const std::string& AFolder, const std::string& AName, const QByteArray& AData, mode_t AMode) {
  const platform::TTargetFolder folder(AFolder, {}, /*ACreate=*/true);
  folder.Remove(AName);
  bool inTheWay = false;
  platform::TTargetFile file = folder.Create(AName, /*AExclusive=*/true, inTheWay);
  if (inTheWay) throw Exception("The old file " + Quoted(AFolder + "/" + AName) + " cannot be removed.");
  try {
    if (::fchmod(file.Fd(), AMode) != 0)
      throw Exception("The file " + Quoted(AFolder + "/" + AName) + " cannot be made private: " + std::strerror(errno));
    file.Write(AData.constData(), static_cast<std::size_t>(AData.size()));
    file.Close();
  } catch (...) {
    folder.Remove(AName);
    throw;
  }
}

} // namespace

std::optional<std::string> StartDetached(const std::string& APath) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: the program outlives the launcher and its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string path = APath;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

TfMain::TfMain(TLauncherPlace APlace) : FPlace(std::move(APlace)) {
  setWindowFlags(Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  resize(436, 284);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addStretch();
  pbProgress = new QProgressBar;
  pbProgress->setFixedHeight(16);
  pbProgress->setTextVisible(false);
  pbProgress->setRange(0, 0); // a marquee until the size is known
  pbProgress->hide();
  box->addWidget(pbProgress);
  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TfMain::Timer1Timer);
  AskForUpdate = [] {
    QMessageBox question(QMessageBox::Question, "Velmoran Launcher",
                    "New version of Velmoran available.\nWould you like to download and install it now?",
                    QMessageBox::Yes | QMessageBox::No); // centred on the screen
    question.setDefaultButton(QMessageBox::Yes);
    return question.exec() == QMessageBox::Yes;
  };
  // TLS through OpenSSL, verified against the system's certificates and
  // the bundle the settings name; no error is ever ignored.
  FTlsReady = QSslSocket::supportsSsl() && QSslSocket::activeBackend() == "openssl";
  if (!FTlsReady)
    ReportError(edsSilent, AID_Launcher, 1,
                "Exception : OpenSSL is not the active TLS backend (" + QSslSocket::activeBackend().toStdString() +
                    "); nothing is fetched.");
  FTls = QSslConfiguration::defaultConfiguration();
  FTls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!FPlace.Settings.CABundle.empty())
    FTls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(FPlace.Settings.CABundle)));
  FormCreate();
}

TfMain::~TfMain() = default;

void TfMain::FormCreate() {
  setWindowTitle("Velmoran Launcher");
  QImage logo(":/launcher/logo.png");
  splash = std::make_unique<TSplash>(logo);
  splash->Show(false);
  Timer1->start();
}

void TfMain::closeEvent(QCloseEvent* AEvent) {
  if (splash) {
    splash->Close();
    splash.reset();
  }
  AEvent->accept();
}

void TfMain::Timer1Timer() {
  Timer1->stop();
  bool fresh = false;
  std::string remoteVersion;
  bool startProgram = true;
  const std::string installFolder =
      RegistryUtils::GetStrValueDef("\\Software\\Velmoran", "InstallPath", FPlace.LauncherFolder);
  const std::string programPath =
      installFolder + (installFolder.empty() || installFolder.back() != '/' ? "/" : "") + "VelmoranApp";
  try {
    const std::string text = DownloadSettings(fresh);
    std::string setupURL, signature;
    // An archive without settings offers nothing: there is no question.
    if (!text.empty()) {
      ParseSettings(text, remoteVersion, setupURL, signature);
      const std::string localVersion = GetFileVersionString(programPath);
      if (CompareVersions(localVersion, remoteVersion) > 0 && fresh && AskForUpdate()) {
        // A setup that cannot be had, checked or started leaves the user
        // with the program they have, told why, as after a No.
        try {
          startProgram = !InstallUpdate(setupURL, signature);
        } catch (const std::exception& e) {
          ReportError(edsWarning, AID_Launcher, 5,
                      std::string("The update could not be installed: ") + e.what() + " Velmoran starts as it is.");
        }
      }
    }
  } catch (const EXmlError& e) {
    ReportError(edsSilent, AID_Launcher, 1, "EXmlError : " + e.Message());
  } catch (const std::exception& e) {
    ReportError(edsSilent, AID_Launcher, 1, std::string("Exception : ") + e.what());
  }
  hide();
  if (startProgram)
    if (const auto error = StartDetached(programPath))
      ReportError(edsError, AID_Launcher, 4, *error + " FileName = " + Quoted(programPath));
  close();
  QCoreApplication::quit();
}

std::string TfMain::DownloadSettings(bool& AFresh) {
  AFresh = false;
  const std::string stored = FPlace.DataFolder + "/settings.bin";
  const std::string shipped = FPlace.LauncherFolder + "settings.bin";
  std::string local = stored;
  QByteArray stream;
  try {
    // No vendor host configured (as this tree ships): nothing to fetch, and
    // nothing to log.
    if (!IsPlainHost(FPlace.Settings.Host)) throw std::logic_error("");
    stream = Get("https://" + FPlace.Settings.Host + "/download/settings.bin", kMaxArchiveBytes, false);
    WriteDataFile(FPlace.DataFolder, "settings.bin", stream, 0600);
    AFresh = true;
  } catch (const std::exception& e) {
    // An untrusted server, a refused connection, a response too large or
    // too slow: logged, then the copy kept from an earlier run.
    if (!std::string_view(e.what()).empty())
      ReportError(edsSilent, AID_Launcher, 1, std::string("Exception : ") + e.what());
    if (!QFile::exists(QString::fromStdString(local))) local = shipped;
    if (!QFile::exists(QString::fromStdString(local))) {
      ReportError(edsSilent, AID_Launcher, 2, Quoted(stored) + " and " + Quoted(shipped));
      return {};
    }
    stream = ReadBounded(local, kMaxArchiveBytes).value_or(QByteArray());
  }
  try {
    const auto text = ExtractSettingsXml(std::string_view(stream.constData(), static_cast<std::size_t>(stream.size())),
                                         FPlace.Settings.ArchivePassword, kMaxSettingsBytes);
    if (!text) ReportError(edsSilent, AID_Launcher, 1, "Exception : " + Quoted(local) + " holds no readable settings.xml (the archive is damaged, or lacks it).");
    return text.value_or(std::string());
  } catch (const std::exception& e) {
    ReportError(edsSilent, AID_Launcher, 1,
                "Exception : " + Quoted(AFresh ? "https://" + FPlace.Settings.Host + "/download/settings.bin" : local) +
                    " cannot be read as a settings archive: " + e.what());
    return {};
  } catch (...) {
    return {};
  }
}

void TfMain::ParseSettings(const std::string& AText, std::string& AVersion, std::string& ASetupURL,
                           std::string& ASignature) {
  AVersion.clear();
  ASetupURL.clear();
  ASignature.clear();
  // The whole document is read, so that a fault anywhere in it counts; the
  // reader expands no external entities.
  QXmlStreamReader xml(QByteArray::fromStdString(AText));
  int depth = 0;
  bool found = false;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      if (depth == 2 && !found) {
        const QXmlStreamAttributes a = xml.attributes();
        if (a.value("Name").toString().compare("Velmoran", Qt::CaseInsensitive) == 0) {
          found = true;
          AVersion = a.value("Version").toString().toStdString();
          ASetupURL = a.value("SetupURL").toString().toStdString();
          ASignature = a.value("Signature").toString().toStdString();
        }
      }
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  if (xml.hasError())
    throw EXmlError("settings.xml, line " + std::to_string(xml.lineNumber()) + ", column " +
                    std::to_string(xml.columnNumber()) + ": " + xml.errorString().toStdString());
}

QByteArray TfMain::Get(const std::string& AUrl, std::int64_t AMaxBytes, bool AShowProgress) {
  if (!FTlsReady) throw Exception("TLS is not available; " + AUrl + " was not fetched.");
  const QUrl url(QString::fromStdString(AUrl), QUrl::StrictMode);
  if (!IsHttpsAddress(AUrl) || !url.isValid() || url.scheme() != "https" || url.host().isEmpty())
    throw Exception("Only https addresses are fetched, not " + Quoted(AUrl) + ".");
  QNetworkRequest request(url);
  request.setSslConfiguration(FTls);
  // Redirects are followed, never from https to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  // The archive: three seconds to connect and between reads. The setup:
  // three seconds to connect, then as long as it takes.
  if (!AShowProgress) request.setTransferTimeout(kTimeoutMs);
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(FNetwork.get(request),
                                                                 [](QNetworkReply* r) { r->deleteLater(); });
  QByteArray body;
  bool connected = false, tooLarge = false;
  QEventLoop loop;
  connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] { connected = true; });
  connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
    connected = true;
    body += reply->read(AMaxBytes + 1 - body.size());
    if (body.size() > AMaxBytes) {
      tooLarge = true;
      reply->abort();
    }
  });
  if (AShowProgress) {
    // The window shows its bar while the setup downloads; at other times
    // nothing of it is on the screen (a desktop without a compositor would
    // draw its see-through area black).
    show();
    connect(reply.get(), &QNetworkReply::downloadProgress, &loop, [this](qint64 received, qint64 total) {
      if (total > 0 && total <= std::numeric_limits<int>::max()) {
        pbProgress->setRange(0, static_cast<int>(total));
        pbProgress->setValue(static_cast<int>(std::min(received, total)));
      }
      pbProgress->show();
    });
    QTimer::singleShot(kTimeoutMs, &loop, [&] {
      if (!connected) reply->abort();
    });
  }
  connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  if (AShowProgress) {
    pbProgress->hide();
    hide();
  }
  if (!tooLarge) body += reply->read(AMaxBytes + 1 - body.size());
  if (tooLarge || body.size() > AMaxBytes)
    throw Exception(AUrl + " is larger than " + std::to_string(AMaxBytes) + " bytes; the download was stopped.");
  if (reply->error() != QNetworkReply::NoError) throw Exception(AUrl + ": " + reply->errorString().toStdString());
  return body;
}

bool TfMain::InstallUpdate(const std::string& ASetupURL, const std::string& ASignature) {
  if (FPlace.Settings.PublicKey.empty())
    throw Exception("No public key to verify a setup is configured; the update was not installed.");
  const std::string name = ExtractURLFileName(ASetupURL);
  if (!IsPlainFileName(name))
    throw Exception("The setup address " + Quoted(ASetupURL) + " does not end in a plain file name.");
  const QByteArray setup = Get(ASetupURL, kMaxSetupBytes, true);
  // Only what the vendor signed is written as a program and started.
  if (!VerifySignature(std::string_view(setup.constData(), static_cast<std::size_t>(setup.size())), ASignature,
                       FPlace.Settings.PublicKey))
    throw Exception("The setup from " + ASetupURL + " does not carry the vendor's signature; it was neither saved nor started.");
  WriteDataFile(FPlace.DataFolder, name, setup, 0700);
  const std::string path = FPlace.DataFolder + "/" + name;
  if (const auto error = StartDetached(path)) {
    ReportError(edsError, AID_Launcher, 3, *error + " FileName = " + Quoted(path));
    return false;
  }
  return true;
}

} // namespace velmoran::launcher
