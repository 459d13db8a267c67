// Scratch working directories for the template set tests: a fresh temp dir with files,
// entered with chdir and removed afterwards.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Gives each test a unique directory under /tmp and deletes it on destruction. The path arguments
// are relative to that directory, so files can be laid out before or after Enter, which moves the
// whole process there. The destructor leaves the directory before removing it.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/tplset-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_);
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return dir_; }
  void File(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Dir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(dir_) / rel);
  }
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  void Enter() const { std::filesystem::current_path(dir_); }

 private:
  std::string dir_;
  std::filesystem::path old_;
};
