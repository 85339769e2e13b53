#pragma once

#include <chrono>
#include <string>
#include <string_view>

// A password entry of the user's Secret Service store, read without Qt: the entries the window's
// credential store keeps (service and key as its attributes "server" and "user", type "plaintext").
namespace trovik::app {

struct SecretLookup {
  enum class Status {
    kFound,        // secret holds the entry (possibly empty)
    kNoEntry,      // the store answered that it has none (a locked store answers the same)
    kUnavailable,  // no session bus, no store, an error, or no answer within the wait
  };
  Status status = Status::kUnavailable;
  std::string secret;
  // Why it is unavailable: the store's message, or that it did not answer in time.
  std::string reason;
  // Unavailable because the bus or the store did not answer within its wait.
  bool timed_out = false;
};

// Looks the entry up when a session bus can be reached and answers its first step within bus_wait;
// gives up on a store that has not answered within store_wait. The store's answer arrives on an event
// loop of this call's own, so that the caller needs none and no other loop runs its callbacks.
SecretLookup LookUpSecret(std::string_view service, std::string_view key, std::chrono::milliseconds bus_wait,
                          std::chrono::milliseconds store_wait);

}  // namespace trovik::app
