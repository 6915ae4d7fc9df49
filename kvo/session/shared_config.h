#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "libs/ini/ini.h"

// The shared configuration and credentials files: one profile's credentials,
// role to assume and region, gathered across the files in order.
namespace kvo::session {

// The shared files and the CA bundle are read only as regular files of at
// most this size: far beyond any real profile file or CA bundle.
inline constexpr size_t kMaxFileSize = size_t{64} << 20;

struct sharedConfigFile {
  std::string Filename;  // as passed in
  ini::File IniData;
};

struct assumeRoleConfig {
  std::string RoleKRN;
  std::string SourceProfile;
  std::string ExternalID;
  std::string MFASerial;
  std::string RoleSessionName;
};

struct sharedConfig {
  credentials::Value Creds;
  assumeRoleConfig AssumeRole;
  // Present only once the source profile was read and found to hold credentials.
  std::shared_ptr<sharedConfig> AssumeRoleSource;
  std::string Region;

  // Files that lack the profile are passed over; later files win.
  commons::errors::Error setFromIniFiles(const std::string& profile,
                                         const std::vector<sharedConfigFile>& files);
  commons::errors::Error setFromIniFile(const std::string& profile, const sharedConfigFile& file);
  commons::errors::Error setAssumeRoleSource(const std::string& origProfile,
                                             const std::vector<sharedConfigFile>& files);
};

// An empty profile name reads "default". Missing or unreadable files are
// skipped; a file the INI reader refuses fails the whole load.
commons::errors::Result<sharedConfig> loadSharedConfig(std::string profile,
                                                       const std::vector<std::string>& filenames);
commons::errors::Result<std::vector<sharedConfigFile>> loadSharedConfigIniFiles(
    const std::vector<std::string>& filenames);

class SharedConfigLoadError final : public kvoerr::Error {
 public:
  SharedConfigLoadError(std::string filename, commons::errors::Error err)
      : Filename(std::move(filename)), Err(std::move(err)) {}
  std::string Code() const override { return "SharedConfigLoadError"; }
  std::string Message() const override;
  commons::errors::Error OrigErr() const override { return Err; }
  std::string Text() const override;

  std::string Filename;
  commons::errors::Error Err;
};

class SharedConfigProfileNotExistsError final : public kvoerr::Error {
 public:
  SharedConfigProfileNotExistsError(std::string profile, commons::errors::Error err)
      : Profile(std::move(profile)), Err(std::move(err)) {}
  std::string Code() const override { return "SharedConfigProfileNotExistsError"; }
  std::string Message() const override;
  commons::errors::Error OrigErr() const override { return Err; }
  std::string Text() const override;

  std::string Profile;
  commons::errors::Error Err;
};

class SharedConfigAssumeRoleError final : public kvoerr::Error {
 public:
  explicit SharedConfigAssumeRoleError(std::string roleKRN) : RoleKRN(std::move(roleKRN)) {}
  std::string Code() const override { return "SharedConfigAssumeRoleError"; }
  std::string Message() const override;
  commons::errors::Error OrigErr() const override { return {}; }
  std::string Text() const override;

  std::string RoleKRN;
};

}  // namespace kvo::session
