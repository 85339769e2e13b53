#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/session_bus.h"

namespace trovik::app {

// The user's store for secrets, holding the program's one password entry. Every operation returns
// promptly: a store that cannot be reached, is locked or does not answer in time counts as unavailable.
class CredentialStore {
 public:
  enum class ReadStatus {
    kFound,        // the entry exists; secret holds it (possibly empty)
    kNoEntry,      // the store answered that there is no entry (a locked store answers the same)
    kUnavailable,  // no store, an error, or no answer in time
  };
  struct ReadResult {
    ReadStatus status = ReadStatus::kUnavailable;
    std::string secret;
    // kUnavailable because the store did not answer within its wait.
    bool timed_out = false;
  };
  using ReadDone = std::function<void(ReadResult)>;

  virtual ~CredentialStore() = default;
  // Waits for the answer (at most the store's wait).
  virtual ReadResult Read() = 0;
  // Starts a read and returns; done runs once, from the event loop, with what Read would give. It
  // never runs after the store is destroyed. This one reads at once.
  virtual void ReadLater(ReadDone done) { done(Read()); }
  // Stores the secret as the entry; false when it was not kept.
  virtual bool Write(std::string_view secret) = 0;
  // Removes the entry; true also when there was none.
  virtual bool Remove() = 0;
};

// Names of the program's entry in the user's store.
inline constexpr std::string_view kCredentialService = "Trovik Test";
inline constexpr std::string_view kCredentialKey = "pw";

// How long one operation may wait for the store. Long enough for a person to answer an unlock prompt
// of the desktop; some broken setups never answer at all.
inline constexpr std::chrono::milliseconds kCredentialTimeout{20000};

// The user's Secret Service store (or the desktop's wallet) through QtKeychain, without its fallback to
// a plain-text file. ReadLater's job runs beside the event loop, ended by a timer; the other operations
// wait in a local event loop that takes no user input, each ended by a timer;
// while an operation that outlived its wait is still running, later ones report the store unavailable
// at once. Without a session bus no operation is tried. Needs a QCoreApplication.
std::unique_ptr<CredentialStore> MakeKeychainCredentialStore(
    std::string_view service = kCredentialService, std::string_view key = kCredentialKey,
    std::chrono::milliseconds timeout = kCredentialTimeout);

}  // namespace trovik::app
