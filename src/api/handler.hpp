// What a handler's declaration names. A handler is a function of the frame
// (frame.hpp), the shared parts it uses, the writer and the request, in that
// order:
//   void handleConfig(Frame& f, store::Store& store, const config::Config& cfg,
//                     const fellwick::Client& fellwick, ResponseWriter& w, const Request& r);
// routes.cpp hands each parameter over by its type, so a handler's signature
// is the whole of what it touches. Each part is owned once, by api::Server,
// and used from the connections' threads; each header says how:
//   store::Store&            the store
//   runner::Runner*          the task runner; null where none runs
//   const fellwick::Client&  the installer client's settings
//   const config::Config&    the daemon's settings, fixed at start
//   const WebFS*             the console files; null where none are embedded
//   security::Secrets&       the sealed-credential store
//   AdminMutex&              the lock around changes to administrators
//   StreamReadGate&          the bound on the event streams' stored reads
//   const StreamPing&        the event streams' keep-alive interval
//   NodeViewCache&, TaskViewCache&, TaskListCache&  the cached views
// Declarations only: a handler's source includes the headers of what it uses.
#pragma once

#include "platform/http.hpp"

namespace tarsen::store {
class Store;
}
namespace tarsen::runner {
class Runner;
}
namespace tarsen::fellwick {
struct Client;
}
namespace tarsen::config {
struct Config;
}
namespace tarsen::security {
class Secrets;
}

namespace tarsen::api {

using http::Request;
using http::ResponseWriter;

class Frame;
class Server;
struct WebFS;
class AdminMutex;
class StreamReadGate;
struct StreamPing;
class NodeViewCache;
class TaskViewCache;
class TaskListCache;

}  // namespace tarsen::api
