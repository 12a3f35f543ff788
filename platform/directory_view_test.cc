#include "platform/directory_view.h"

#include <gtest/gtest.h>

#include "platform/fake_host.h"

namespace vantrope {
namespace {

// A rename found to cross file systems is known as such for the directories
// it went between, however either is named later: in other letter case,
// through a link, with "./" or a trailing separator.
TEST(DirectoryView, KnowsARenameAcrossFileSystemsUnderEverySpelling) {
  struct Case {
    const char* tried;   // where the first rename went
    const char* asked;   // where a later one would go
    const char* source;  // the later one's file
    bool across;
  } cases[] = {
      {"E:\\IN1\\A.ZIP", "E:\\IN1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\in1\\A.ZIP", "E:\\In1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\shared\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\in1\\A.ZIP", "E:\\SHARED\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\.\\in1\\A.ZIP", "E:\\IN1\\B.ZIP", "/fido/files/b.zip", true},
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/Files/b.zip", true},
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/linked/b.zip", true},
      // Another directory on the files' file system is not known to cross.
      {"E:\\IN1\\A.ZIP", "E:\\in1\\B.ZIP", "/fido/out/b.zip", false},
      {"E:\\IN1\\A.ZIP", "E:\\in2\\B.ZIP", "/fido/files/b.zip", false},
  };
  for (const Case& c : cases) {
    FakeSystem system;
    FakeHost& host = system.host;
    host.set_environment("VANTROPE_DRIVE_E", "/fido");
    host.add_directory("/fido/in1");
    host.add_directory("/fido/in2");
    host.add_mount("/fido/in1");
    host.add_mount("/fido/in2");
    host.add_symlink("/fido/shared", "/fido/in1");
    host.add_symlink("/fido/Files", "/fido/files");
    host.add_symlink("/fido/linked", "/fido/files");
    host.add_file("/fido/files/a.zip", "a");
    host.add_file("/fido/files/b.zip", "b");
    host.add_file("/fido/out/b.zip", "b");
    std::string label = std::string(c.tried) + " then " + c.asked + " from " + c.source;
    EXPECT_EQ(system.platform.rename(HostPath("/fido/files/a.zip"), c.tried, false), FileResult::cross_device) << label;
    EXPECT_EQ(system.platform.renames_across(c.source, c.asked), c.across) << label;
  }
}

}  // namespace
}  // namespace vantrope
