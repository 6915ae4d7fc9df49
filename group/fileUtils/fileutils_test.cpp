/*
 * Tests the status and group owner lookups on real files in a temporary directory, checking names
 * against TestGroupName, which reads the group database separately. Changing a file's group needs
 * root, so that test is skipped otherwise.
 */
#include "group/fileUtils/fileutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "commons/testkit/temp_dir.h"

// Defined outside namespace group, since <grp.h> declares a global struct group; it gives nullopt
// for an id without an entry.
std::optional<std::string> TestGroupName(gid_t gid);

namespace group::fileutils {
namespace {

class FileUtilsTest : public ::testing::Test {
 protected:
  commons::testkit::TempDir tmp_{"fileutils_test"};
  const std::string dir_ = tmp_.path().string();
};

// A group id the group database does not know.
gid_t UnknownGid() {
  // Steps up from a fixed start until the group database has no entry, so the id found depends on
  // the host.
  gid_t gid = 4242;
  while (TestGroupName(gid)) ++gid;
  return gid;
}

TEST_F(FileUtilsTest, StatusErrorsTellAMissingPathFromOtherFailures) {
  const std::string file = tmp_.Write("file", "x");
  auto [info, err] = getFileInfo(file);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(info.st_size, 1);

  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(getFileInfo(missing).err.Text(), "file Path " + missing + " doesn't exist");
  // An empty path gets ENOENT as well, which leaves two spaces in the text.
  EXPECT_EQ(getFileInfo("").err.Text(), "file Path  doesn't exist");

  // Using a regular file as a directory makes stat fail with ENOTDIR, which gets the generic text.
  const std::string throughFile = file + "/inner";
  EXPECT_EQ(getFileInfo(throughFile).err.Text(),
            "fail to call os.Stat() on the file " + throughFile);

  // Both errors pass through the group lookups unchanged.
  EXPECT_EQ(GetFileGroupOwnerId(missing).err.Text(), "file Path " + missing + " doesn't exist");
  EXPECT_EQ(GetFileGroupOwner(throughFile).err.Text(),
            "fail to call os.Stat() on the file " + throughFile);
}

TEST_F(FileUtilsTest, StatusFollowsSymbolicLinks) {
  const std::string file = tmp_.Write("target", "abc");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(getFileInfo(link).value.st_size, 3);

  const std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(getFileInfo(dangling).err.Text(), "file Path " + dangling + " doesn't exist");
}

TEST_F(FileUtilsTest, OwnerOfAFileOfThisProcess) {
  const std::string file = tmp_.Write("owned", "");
  // The test expects a new file to carry the process's effective group id.
  const gid_t gid = ::getegid();
  auto [id, idErr] = GetFileGroupOwnerId(file);
  ASSERT_FALSE(idErr) << idErr.Text();
  EXPECT_EQ(id, std::to_string(gid));

  const std::optional<std::string> expected = TestGroupName(gid);
  ASSERT_TRUE(expected) << "the test's own group has no entry";
  auto [name, err] = GetFileGroupOwner(file);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(name, *expected);
}

TEST_F(FileUtilsTest, OwnerByChangedGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group needs root";
  const std::string file = tmp_.Write("root-owned", "");
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(GetFileGroupOwnerId(file).value, "0");
  EXPECT_EQ(GetFileGroupOwner(file).value, "root");

  const gid_t unknown = UnknownGid();
  const std::string orphan = tmp_.Write("orphan", "");
  // For an id with no database entry the id lookup still works, but the name lookup wraps the
  // unknown-group error.
  ASSERT_EQ(::chown(orphan.c_str(), 0, unknown), 0);
  const std::string id = std::to_string(unknown);
  EXPECT_EQ(GetFileGroupOwnerId(orphan).value, id);
  auto [name, err] = GetFileGroupOwner(orphan);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot find the group for Gid: " + id + ", group: unknown groupid " + id);
  EXPECT_EQ(name, "");
}

}  // namespace
}  // namespace group::fileutils
