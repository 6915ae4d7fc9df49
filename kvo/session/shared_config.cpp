/*
 * Loads the shared INI files and folds one profile from them into a sharedConfig. loadSharedConfig
 * reads each file under a size cap and parses it, then applies the profile file by file, so later
 * files overwrite earlier values. If a role's source profile was found, it then resolves that
 * source's credentials. The error classes format their messages here, each Text joining code,
 * message and any cause.
 */
#include "kvo/session/shared_config.h"

#include "commons/files/files.h"
#include "commons/text/format.h"

namespace kvo::session {
namespace {

commons::errors::Error Make(std::shared_ptr<const commons::errors::Detail> d) {
  return commons::errors::Error(std::move(d));
}

}  // namespace

std::string SharedConfigLoadError::Message() const {
  return commons::text::Format("failed to load config file, %s", Filename);
}
std::string SharedConfigLoadError::Text() const {
  return kvoerr::SprintError(Code(), Message(), "", Err);
}

std::string SharedConfigProfileNotExistsError::Message() const {
  return commons::text::Format("failed to get profile, %s", Profile);
}
std::string SharedConfigProfileNotExistsError::Text() const {
  return kvoerr::SprintError(Code(), Message(), "", Err);
}

std::string SharedConfigAssumeRoleError::Message() const {
  return commons::text::Format(
      "failed to load assume role for %s, source profile has no shared credentials", RoleKRN);
}
std::string SharedConfigAssumeRoleError::Text() const {
  return kvoerr::SprintError(Code(), Message(), "", {});
}

commons::errors::Result<std::vector<sharedConfigFile>> loadSharedConfigIniFiles(
    const std::vector<std::string>& filenames) {
  std::vector<sharedConfigFile> files;
  for (const auto& name : filenames) {
    // A file that cannot be read, whatever the reason, is passed over; one
    // too large to hold is refused like one that does not parse.
    auto [bytes, readErr] = commons::files::ReadRegularFile(name, kMaxFileSize);
    if (readErr.As<commons::files::FileTooLargeError>()) {
      return {{}, Make(std::make_shared<SharedConfigLoadError>(name, readErr))};
    }
    if (readErr) continue;
    auto [doc, err] = ini::File::Load(bytes);
    // One refused file fails the whole load and discards the files already parsed.
    if (err) return {{}, Make(std::make_shared<SharedConfigLoadError>(name, err))};
    files.push_back({name, std::move(doc)});
  }
  return {std::move(files), {}};
}

commons::errors::Result<sharedConfig> loadSharedConfig(std::string profile,
                                                       const std::vector<std::string>& filenames) {
  // An empty name selects default, so "" and "default" read the same sections.
  if (profile.empty()) profile = "default";
  auto [files, err] = loadSharedConfigIniFiles(filenames);
  if (err) return {{}, err};
  sharedConfig cfg;
  cfg.setFromIniFiles(profile, files);
  // Only a role with both role_krn and source_profile set has a source to resolve. If resolving
  // fails, no settings are returned.
  if (!cfg.AssumeRole.SourceProfile.empty()) {
    if (auto e = cfg.setAssumeRoleSource(profile, files)) return {{}, e};
  }
  return {std::move(cfg), {}};
}

commons::errors::Error sharedConfig::setFromIniFiles(const std::string& profile,
                                                     const std::vector<sharedConfigFile>& files) {
  for (const auto& f : files) {
    // A file without the profile is no failure: the next may have it.
    (void)setFromIniFile(profile, f);
  }
  return {};
}

commons::errors::Error sharedConfig::setFromIniFile(const std::string& profile,
                                                    const sharedConfigFile& file) {
  // The plain section name is tried before "profile <name>", so the plain one wins when a file has
  // both. If both lookups fail, the error kept is from the second lookup.
  auto [section, err] = file.IniData.GetSection(profile);
  if (err) {
    auto second = file.IniData.GetSection("profile " + profile);
    if (second.err) {
      return Make(std::make_shared<SharedConfigProfileNotExistsError>(profile, second.err));
    }
    section = second.value;
  }

  const std::string id = section->Get("kvo_access_key_id");
  const std::string secret = section->Get("kvo_secret_access_key");
  // A key without its secret leaves earlier credentials in place. A full pair replaces the whole
  // value, so a later file without a token clears an earlier token.
  if (!id.empty() && !secret.empty()) {
    Creds = credentials::Value{id, secret, section->Get("kvo_session_token"),
                               commons::text::Format("SharedConfigCredentials: %s", file.Filename)};
  }

  const std::string role = section->Get("role_krn");
  const std::string source = section->Get("source_profile");
  if (!role.empty() && !source.empty()) {
    AssumeRole = assumeRoleConfig{role, source, section->Get("external_id"),
                                  section->Get("mfa_serial"), section->Get("role_session_name")};
  }

  // An empty region keeps the value from an earlier file.
  if (std::string region = section->Get("region"); !region.empty()) Region = std::move(region);
  return {};
}

commons::errors::Error sharedConfig::setAssumeRoleSource(
    const std::string& origProfile, const std::vector<sharedConfigFile>& files) {
  auto source = std::make_shared<sharedConfig>();
  // A profile that names itself as source reuses its own settings. The copy's role and source are
  // cleared so that it does not point back at itself.
  if (AssumeRole.SourceProfile == origProfile) {
    *source = *this;
    source->AssumeRole = {};
    source->AssumeRoleSource.reset();
  } else {
    // The source's own role settings are read but never followed.
    source->setFromIniFiles(AssumeRole.SourceProfile, files);
  }
  if (source->Creds.AccessKeyID.empty()) {
    return Make(std::make_shared<SharedConfigAssumeRoleError>(AssumeRole.RoleKRN));
  }
  // Set only on success, so a non-null AssumeRoleSource always has an access key.
  AssumeRoleSource = std::move(source);
  return {};
}

}  // namespace kvo::session
