#include "app/secret_lookup.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "app/session_bus.h"

namespace trovik::app {
namespace {

struct MainContextFree {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct ObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SourceFree {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceFree>;

// The attributes the window's store gives its entries; matched by them alone, whichever schema name
// an entry carries.
SecretSchema KeychainSchema() {
  SecretSchema schema{};
  schema.name = "org.qt.keychain";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[2] = {"type", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// What the store's answer fills in; it lives until the answer has come, however long that takes.
struct Pending {
  bool done = false;
  bool gave_up = false;
  gchar* password = nullptr;
  GError* error = nullptr;
};

void OnLookedUp(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->password = secret_password_lookup_finish(result, &pending->error);
  pending->done = true;
}

gboolean CancelLookup(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean GiveUp(gpointer data) {
  static_cast<Pending*>(data)->gave_up = true;
  return G_SOURCE_REMOVE;
}

SourcePtr AttachTimer(GMainContext* context, std::chrono::milliseconds after, GSourceFunc function,
                      gpointer data) {
  SourcePtr timer(g_timeout_source_new(static_cast<guint>(after.count())));
  g_source_set_callback(timer.get(), function, data, nullptr);
  g_source_attach(timer.get(), context);
  return timer;
}

// A cancelled look-up answers at once, unless the library is stuck below the cancellation; this long
// it is waited for after the cancel.
constexpr std::chrono::milliseconds kAfterCancel{1000};

}  // namespace

SecretLookup LookUpSecret(std::string_view service, std::string_view key, std::chrono::milliseconds bus_wait,
                          std::chrono::milliseconds store_wait) {
  SecretLookup lookup;
  if (!SessionBusAvailable()) {
    lookup.reason = "there is no session bus";
    return lookup;
  }
  if (!SessionBusAnswers(bus_wait)) {
    lookup.reason = "the session bus did not answer in time";
    lookup.timed_out = true;
    return lookup;
  }
  // The library keeps a pointer to it for the look-up's life, which may outlast this call.
  static const SecretSchema schema = KeychainSchema();
  const std::string server(service);
  const std::string user(key);
  std::unique_ptr<GHashTable, HashTableFree> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  // The table holds pointers to the texts above and owns none of them.
  g_hash_table_insert(attributes.get(), const_cast<char*>("server"), const_cast<char*>(server.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("type"), const_cast<char*>("plaintext"));

  // The library delivers its answer to the event loop that is the thread's default when it starts.
  std::unique_ptr<GMainContext, MainContextFree> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  std::unique_ptr<GCancellable, ObjectFree> cancellable(g_cancellable_new());
  auto pending = std::make_unique<Pending>();
  secret_password_lookupv(&schema, attributes.get(), cancellable.get(), OnLookedUp, pending.get());
  {
    SourcePtr cancel_timer = AttachTimer(context.get(), store_wait, CancelLookup, cancellable.get());
    SourcePtr give_up_timer;
    while (!pending->done && !pending->gave_up) {
      g_main_context_iteration(context.get(), TRUE);
      if (!give_up_timer && g_cancellable_is_cancelled(cancellable.get()))
        give_up_timer = AttachTimer(context.get(), kAfterCancel, GiveUp, pending.get());
    }
  }
  g_main_context_pop_thread_default(context.get());
  if (!pending->done) {
    // The answer may still come, to a loop nobody runs again: what it would write to stays.
    static_cast<void>(pending.release());
  } else if (pending->password != nullptr) {
    lookup.status = SecretLookup::Status::kFound;
    lookup.secret = pending->password;
    secret_password_free(pending->password);
    return lookup;
  } else if (pending->error == nullptr) {
    lookup.status = SecretLookup::Status::kNoEntry;
    return lookup;
  } else {
    lookup.reason = pending->error->message;
    g_error_free(pending->error);
  }
  lookup.timed_out = g_cancellable_is_cancelled(cancellable.get()) != FALSE;
  if (lookup.timed_out) lookup.reason = "the credential store did not answer in time";
  return lookup;
}

}  // namespace trovik::app
