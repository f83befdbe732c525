// host_files.h -- the platform tests' view of the host's files, through POSIX
// itself rather than the layer under test. Header-only: it uses gtest's
// assertions, which the support library does not link.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The whole file, or "<missing>" when it cannot be opened.
inline std::string ReadAll(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(r));
  close(fd);
  return data;
}

// Writes the whole file and gives it `mode` exactly, whatever the umask.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The names in `dir` but "." and "..", sorted; empty when it cannot be read.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory under /tmp per test (dir_), removed afterwards, with the
// current directory and the umask (022 while the test runs) put back.
class HostDirTest : public ::testing::Test {
 protected:
  // `prefix` names the directory before its random suffix; `enter` makes it
  // the current directory.
  void MakeTestDir(const char* prefix, bool enter) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    if (enter) {
      ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string dir_;
  std::string oldCwd_;
  mode_t oldMask_ = 0;
};
