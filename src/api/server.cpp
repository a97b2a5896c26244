/*
 * Builds the parts the handlers share and forwards administrator bootstrap and card catalog
 * loading to free functions.
 */
#include "api/server.hpp"

#include "api/auth.hpp"
#include "api/catalog.hpp"

namespace tarsen::api {

// secrets_ reads the member cfg_, since the parameter is already moved from; cfg_ must therefore
// stay declared before secrets_.
Server::Server(store::Store& store, runner::Runner* runner, fellwick::Client fellwick,
               config::Config cfg, const WebFS* web_fs)
    : store_(store),
      runner_(runner),
      fellwick_(std::move(fellwick)),
      cfg_(std::move(cfg)),
      web_fs_(web_fs),
      secrets_(cfg_.data_dir),
      frame_(store),
      stream_reads_(store.readerCount() / 2) {}

Status Server::BootstrapAdmin() { return bootstrapAdmin(store_, admin_mu_); }

std::vector<config::AcceleratorConfig> Server::loadAICardCatalog() {
  return api::loadAICardCatalog(store_, cfg_);
}

}  // namespace tarsen::api
