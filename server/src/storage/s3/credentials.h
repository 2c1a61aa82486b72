// The S3 client's environment configuration: credentials and region from the process
// environment, then the shared credentials and config files (profile from AWS_PROFILE).
// Thread-safety: reads the environment and files; safe to call from any thread.
#pragma once

#include <optional>
#include <string>

#include "storage/s3/signing.h"

namespace kelvor::server::storage::s3 {

struct EnvironmentConfig {
  std::optional<Credentials> credentials;
  std::optional<std::string> region;
};

// Credentials: AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN); else the
// profile's aws_access_key_id / aws_secret_access_key / aws_session_token in the shared
// credentials file (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials), then in the
// config file (AWS_CONFIG_FILE, default ~/.aws/config). Region: AWS_REGION, else
// AWS_DEFAULT_REGION, else the profile's `region` in the config file. The profile is
// AWS_PROFILE, else "default". What nothing supplies stays unset; nothing here fails.
EnvironmentConfig load_environment_config();

}  // namespace kelvor::server::storage::s3
