#include "store/image_repositories.hpp"

#include "store/store.hpp"

namespace tarsen::store {

Status Store::ensureLegacyImageRepositories() { return Ok(); }

}  // namespace tarsen::store
