/*
 * Gathers S3 credentials and region by trying sources in a fixed order and taking the first that
 * is complete. Process variables come first; behind them, a small INI reader turns one profile
 * section of a file into a map, from which the keys are picked. The config file's section is read
 * up front because it can serve as the last source for credentials and region alike.
 */
#include "storage/s3/credentials.h"

#include <cstdlib>
#include <fstream>
#include <map>

namespace kelvor::server::storage::s3 {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so AWS_REGION="" still falls through to the next source.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

using Section = std::map<std::string, std::string>;

// Reads the keys of section `wanted` (exact name) of an INI-style file.
std::optional<Section> read_section(const std::string& path, const std::string& wanted) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<Section> out;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    // Front and back can only differ when the text has at least two characters, so size() - 2
    // below cannot underflow.
    if (text.front() == '[' && text.back() == ']') {
      inside = trim(std::string_view(text).substr(1, text.size() - 2)) == wanted;
      // A section that appears twice is merged: the map is created once, and later keys overwrite
      // earlier ones.
      if (inside && !out) out.emplace();
      continue;
    }
    if (!inside) continue;
    // Splitting at the first '=' keeps later ones in the value: "a = b=c" gives key "a" and value
    // "b=c".
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    (*out)[trim(std::string_view(text).substr(0, equals))] =
        trim(std::string_view(text).substr(equals + 1));
  }
  return out;
}

std::optional<Credentials> credentials_in(const std::optional<Section>& section) {
  if (!section) return std::nullopt;
  auto id = section->find("aws_access_key_id");
  auto secret = section->find("aws_secret_access_key");
  if (id == section->end() || secret == section->end() || id->second.empty()) return std::nullopt;
  Credentials out{id->second, secret->second, std::nullopt, "ProfileFile"};
  auto token = section->find("aws_session_token");
  if (token != section->end() && !token->second.empty()) out.session_token = token->second;
  return out;
}

}  // namespace

EnvironmentConfig load_environment_config() {
  EnvironmentConfig out;
  std::string profile = env("AWS_PROFILE").value_or("default");
  std::string home = env("HOME").value_or("");
  std::string credentials_file =
      env("AWS_SHARED_CREDENTIALS_FILE").value_or(home.empty() ? "" : home + "/.aws/credentials");
  std::string config_file =
      env("AWS_CONFIG_FILE").value_or(home.empty() ? "" : home + "/.aws/config");
  std::optional<Section> config_section;
  if (!config_file.empty()) {
    // AWS_PROFILE=dev reads [profile dev] here but [dev] in the credentials file; "default" is
    // bare in both.
    config_section =
        read_section(config_file, profile == "default" ? "default" : "profile " + profile);
  }

  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  // Half a pair is ignored: with only the id set, both values come from a file, so the two sources
  // are not mixed.
  if (id && secret) {
    out.credentials = Credentials{*id, *secret, env("AWS_SESSION_TOKEN"), "Environment"};
  } else {
    if (!credentials_file.empty())
      out.credentials = credentials_in(read_section(credentials_file, profile));
    if (!out.credentials) out.credentials = credentials_in(config_section);
  }

  out.region = env("AWS_REGION");
  if (!out.region) out.region = env("AWS_DEFAULT_REGION");
  if (!out.region && config_section) {
    auto region = config_section->find("region");
    if (region != config_section->end() && !region->second.empty()) out.region = region->second;
  }
  return out;
}

}  // namespace kelvor::server::storage::s3
