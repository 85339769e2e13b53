#include "app/credential_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QTimer>

namespace trovik::app {
namespace {

enum class Outcome { kDone, kTimedOut };

// QtKeychain runs the jobs of a process one after another: while a job that outlived its wait is
// still running, every later job would only queue behind it.
bool job_outstanding = false;

class KeychainCredentialStore final : public CredentialStore {
 public:
  KeychainCredentialStore(std::string_view service, std::string_view key, std::chrono::milliseconds timeout)
      : service_(QString::fromUtf8(service.data(), static_cast<qsizetype>(service.size()))),
        key_(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))),
        timeout_(timeout) {}

  ReadResult Read() override {
    if (!Reachable()) return {};
    auto* job = new QKeychain::ReadPasswordJob(service_);
    if (Run(job) == Outcome::kTimedOut) return {};
    ReadResult result;
    switch (job->error()) {
      case QKeychain::NoError:
        result.status = ReadStatus::kFound;
        result.secret = job->textData().toStdString();
        break;
      case QKeychain::EntryNotFound:
        result.status = ReadStatus::kNoEntry;
        break;
      default:
        break;
    }
    delete job;
    return result;
  }

  bool Write(std::string_view secret) override {
    if (!Reachable()) return false;
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setTextData(QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size())));
    return Finish(job);
  }

  bool Remove() override {
    if (!Reachable()) return false;
    return Finish(new QKeychain::DeletePasswordJob(service_));
  }

 private:
  static bool Reachable() { return !job_outstanding && SessionBusAvailable(); }

  bool Finish(QKeychain::Job* job) {
    if (Run(job) == Outcome::kTimedOut) return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
  }

  // Runs the job until it finishes or the time is up. A job that did not finish is left to delete
  // itself should it ever finish; until then no further job is started.
  Outcome Run(QKeychain::Job* job) {
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key_);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
      finished = true;
      loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout_);
    job->start();
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (finished) return Outcome::kDone;
    QObject::disconnect(job, nullptr, &loop, nullptr);
    job_outstanding = true;
    QObject::connect(job, &QKeychain::Job::finished, job, [] { job_outstanding = false; });
    job->setAutoDelete(true);
    return Outcome::kTimedOut;
  }

  QString service_;
  QString key_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

bool SessionBusAvailable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<CredentialStore> MakeKeychainCredentialStore(std::string_view service, std::string_view key,
                                                             std::chrono::milliseconds timeout) {
  return std::make_unique<KeychainCredentialStore>(service, key, timeout);
}

}  // namespace trovik::app
