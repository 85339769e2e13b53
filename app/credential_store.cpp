/*
 * Reads, writes and removes one password entry through QtKeychain jobs, each under a time limit.
 * Read, Write and Remove block in Run's local event loop; ReadLater starts its job and returns,
 * and its callback comes from the job's end or the timer, whichever is first. A job that outlasts
 * its limit is abandoned, not deleted, and sets a flag shared by all stores made here, which turns
 * later operations away until it finishes.
 */
#include "app/credential_store.h"

#include <memory>
#include <string>
#include <string_view>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QTimer>

namespace trovik::app {
namespace {

// kDone means only that the job finished; its error() still tells whether it worked. After
// kTimedOut the job owns itself and the caller must not touch it again.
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
  ~KeychainCredentialStore() override {
    if (pending_ != nullptr) AbandonPending();
  }
  KeychainCredentialStore(const KeychainCredentialStore&) = delete;
  KeychainCredentialStore& operator=(const KeychainCredentialStore&) = delete;

  ReadResult Read() override {
    if (!Reachable()) return {};
    auto* job = new QKeychain::ReadPasswordJob(service_);
    if (Run(job) == Outcome::kTimedOut) return {ReadStatus::kUnavailable, {}, true};
    ReadResult result = ResultOf(*job);
    delete job;
    return result;
  }

  void ReadLater(ReadDone done) override {
    if (!Reachable() || pending_ != nullptr) {
      // Even a refusal arrives through the event loop, so done never runs inside this call. A
      // second read while one is pending is refused this way and leaves the first undisturbed.
      QTimer::singleShot(0, &context_, [done = std::move(done)] { done({}); });
      return;
    }
    auto* job = new QKeychain::ReadPasswordJob(service_);
    Prepare(job);
    pending_ = job;
    // Both handlers below need the callback, and the first to run shuts out the other: the job's
    // end stops the timer, the timeout disconnects the job.
    auto shared_done = std::make_shared<ReadDone>(std::move(done));
    QObject::connect(job, &QKeychain::Job::finished, &context_, [this, job, shared_done] {
      timer_.stop();
      // Cleared before the callback runs, so that the callback can start another read.
      pending_ = nullptr;
      ReadResult result = ResultOf(*job);
      // The job is still emitting its signal here, so it cannot be deleted on the spot.
      job->deleteLater();
      (*shared_done)(std::move(result));
    });
    // The timer is reused for each read; without this, an earlier read's handler would run its
    // callback again at the next timeout.
    QObject::disconnect(&timer_, nullptr, &context_, nullptr);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this, shared_done] {
      AbandonPending();
      (*shared_done)({ReadStatus::kUnavailable, {}, true});
    });
    timer_.setSingleShot(true);
    timer_.start(timeout_);
    job->start();
  }

 private:
  static ReadResult ResultOf(const QKeychain::ReadPasswordJob& job) {
    ReadResult result;
    switch (job.error()) {
      case QKeychain::NoError:
        result.status = ReadStatus::kFound;
        result.secret = job.textData().toStdString();
        break;
      case QKeychain::EntryNotFound:
        result.status = ReadStatus::kNoEntry;
        break;
      default:
        break;
    }
    return result;
  }

 public:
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

  // Takes over the job: deleted here once it has finished, left to Abandon on a timeout.
  bool Finish(QKeychain::Job* job) {
    if (Run(job) == Outcome::kTimedOut) return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
  }

  void Prepare(QKeychain::Job* job) const {
    // Results are read after the job has finished, so it must not delete itself by then.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key_);
  }

  // A job that did not finish in time is left to delete itself should it ever finish; until then no
  // further job is started.
  static void Abandon(QKeychain::Job* job) {
    job_outstanding = true;
    QObject::connect(job, &QKeychain::Job::finished, job, [] { job_outstanding = false; });
    job->setAutoDelete(true);
  }

  void AbandonPending() {
    QObject::disconnect(pending_, nullptr, &context_, nullptr);
    Abandon(pending_);
    pending_ = nullptr;
  }

  // Runs the job until it finishes or the time is up.
  Outcome Run(QKeychain::Job* job) {
    Prepare(job);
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
    // If the job finished inside start(), its quit() came before the loop ran and had no effect;
    // exec() would then wait out the whole timeout.
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (finished) return Outcome::kDone;
    // The handler refers to locals of this call, which a late finish must not reach.
    QObject::disconnect(job, nullptr, &loop, nullptr);
    Abandon(job);
    return Outcome::kTimedOut;
  }

  QString service_;
  QString key_;
  std::chrono::milliseconds timeout_;
  // The job of ReadLater while it runs, and the wait that bounds it; both report through context_,
  // so that nothing reaches a store that is gone.
  QKeychain::ReadPasswordJob* pending_ = nullptr;
  QTimer timer_;
  QObject context_;
};

}  // namespace

std::unique_ptr<CredentialStore> MakeKeychainCredentialStore(std::string_view service, std::string_view key,
                                                             std::chrono::milliseconds timeout) {
  return std::make_unique<KeychainCredentialStore>(service, key, timeout);
}

}  // namespace trovik::app
