/*
 * Converts a manifest writer's error into a ServerError, passing both of its text forms.
 */
#include "nix_manifest/mod.h"

namespace kelvor::server::nix_manifest {

ServerError to_server_error(const Error& error) {
  return ServerError(
      ErrorKind::manifest_serialization_error(error.to_string(), error.debug_string()));
}

}  // namespace kelvor::server::nix_manifest
